#pragma once
// Read-modify-write of config.json on disk, shared by save_config_key and the migrations.
//
// Threading: every update runs under one process-wide mutex, so two threads saving different
// keys never lose each other's change. It is the only lock of the configuration file; the
// mutex is process-wide by nature (it guards a file, not an object).
#include <filesystem>
#include <functional>

#include "core/settings/config.h"

namespace quillet::config_file {

// Reads and parses the file (it must exist and hold a JSON object that json_file::parse
// takes), lets `change` edit the object, then writes it atomically in the config.json layout
// (four-space indentation, ASCII escapes, final newline), owner-only. Throws quillet::Error
// naming the problem; the file is then left as it was.
void update(const std::filesystem::path& path, const std::function<void(Json&)>& change);

}  // namespace quillet::config_file
