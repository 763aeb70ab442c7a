#pragma once
// The two start-up alerts (no microphone, no Groq key), also used by the dictation run when
// the service rejects the key. Both go through DesktopShell::alert_detached, so they return
// at once from any thread.
#include <string>

#include "core/shell/desktop_shell.h"

namespace quillet::lifecycle {

// Where a user gets a Groq API key.
inline constexpr const char* GROQ_CONSOLE_KEYS_URL = "https://console.groq.com/keys";
inline constexpr const char* ALERT_TITLE = "Quillet";

std::string no_mic_alert_text();
std::string no_api_key_alert_text();
// Tells the user that config.json could not be read and where the old file was kept.
std::string broken_config_alert_text(const std::string& aside_path);

// Key capture could not start: dictation cannot be started from the keyboard. Started from
// a desktop menu there is no console to read the warning on, so the user is told here.
std::string no_hotkeys_alert_text(const std::string& reason);

// A Wayland session with XWayland: the hotkeys and the paste reach X11 programs only.
std::string xwayland_limits_text();

void alert_no_mic(DesktopShell& shell);
void alert_no_hotkeys(DesktopShell& shell, const std::string& reason);
void alert_no_api_key(DesktopShell& shell);
void alert_broken_config(DesktopShell& shell, const std::string& aside_path);

}  // namespace quillet::lifecycle
