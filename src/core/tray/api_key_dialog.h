#pragma once
// The "Groq API Key…" dialog of the tray menu, in the form every desktop here uses: an
// OK/Cancel offer to open the key page when no key is stored, then a one-line prompt. A key
// of another company is refused; anything else is stored trimmed and persisted. The key is
// never logged and never shown in the clear.
//
// Threading: runs on a dialog thread (not the UI thread: the shell's prompts block their
// caller until answered). Config writes are atomic per key; the file write is serialised by
// save_config_key.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings/config.h"
#include "core/shell/desktop_shell.h"

namespace quillet::tray {

inline constexpr std::string_view API_KEY_TITLE = "Groq API Key";

// How a stored key is shown: over 12 characters, its first 8, "..." and its last 4; a
// shorter key is shown as eight asterisks, whatever its length, so no character of it and
// not even its length is revealed.
std::string mask_api_key(std::string_view key);

// The prompt's message for the stored key (or for no key).
std::string api_key_message(const Config& config);

void run_api_key_dialog(Config& config, DesktopShell& shell,
                        const std::optional<std::filesystem::path>& config_path = std::nullopt);

}  // namespace quillet::tray
