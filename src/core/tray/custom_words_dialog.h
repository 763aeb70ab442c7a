#pragma once
// The "Custom Words…" dialog of the tray menu: the vocabulary the transcriber is primed
// with, edited as one comma-separated text.
//
// Threading: runs on a dialog thread (the shell's prompt blocks its caller until answered).
// Config writes are atomic per key; the file write is serialised by save_config_key.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/config.h"
#include "core/shell/desktop_shell.h"

namespace quillet::tray {

inline constexpr std::string_view CUSTOM_WORDS_TITLE = "Custom Words";
inline constexpr std::string_view CUSTOM_WORDS_MESSAGE =
    "Enter custom words (comma-separated).\n"
    "These help the transcriber recognise domain-specific terms.";

// Only commas separate words: each piece is trimmed and empty pieces are dropped, so a line
// break inside a piece stays part of that word.
std::vector<std::string> parse_custom_words(std::string_view text);

void run_custom_words_dialog(
    Config& config, DesktopShell& shell,
    const std::optional<std::filesystem::path>& config_path = std::nullopt);

}  // namespace quillet::tray
