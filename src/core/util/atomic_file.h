#pragma once
// Whole-file writes that never leave a half-written file: the bytes go to "<path>.tmp",
// are flushed and fsynced, then renamed over <path> in one step. Every JSON store and the
// configuration file are written through here.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillet::atomic_file {

// Permission bits for files that hold secrets or dictated text: owner read/write only.
inline constexpr unsigned OWNER_ONLY = 0600;

// Writes bytes atomically. `mode`, when given, is applied to the side file before the
// rename, so the real file is never visible with wider permissions (Windows has no mode
// bits: files there take their folder's access rules). Throws quillet::Error
// with the path and the system's reason; on failure the side file is removed and the old
// file is untouched.
void write(const std::filesystem::path& path, std::string_view bytes,
           std::optional<unsigned> mode = std::nullopt);

// Reads a whole file; throws quillet::Error naming the path when it cannot be read.
std::string read(const std::filesystem::path& path);

// The on-disk layout of config.json: four-space indentation, ASCII escapes, final newline.
std::string dump_config_style(const nlohmann::ordered_json& value);
// The layout of the other stores: two-space indentation, UTF-8 kept, final newline.
std::string dump_store_style(const nlohmann::ordered_json& value);

// Moves a file that could not be parsed out of the way as "<path>.broken-<timestamp>" and
// returns the new path, so that the next write cannot destroy what the user had.
std::filesystem::path keep_aside(const std::filesystem::path& path);

}  // namespace quillet::atomic_file
