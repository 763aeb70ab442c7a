#include "core/lifecycle/alerts.h"

namespace quillet::lifecycle {

std::string no_mic_alert_text() {
    return "No microphone detected \xE2\x80\x94 recording will not work.";
}

std::string no_api_key_alert_text() {
    return std::string("No Groq API key configured.\n\nGet a free key at ") +
           GROQ_CONSOLE_KEYS_URL + "\nthen enter it via the Quillet tray menu.";
}

std::string broken_config_alert_text(const std::string& aside_path) {
    return "Your settings file could not be read, so Quillet started with its default "
           "settings.\n\nThe unreadable file was kept as:\n" +
           aside_path +
           "\n\nTo get your settings back, repair that file, copy it over config.json and restart "
           "Quillet.";
}

std::string no_hotkeys_alert_text(const std::string& reason) {
    return "Quillet cannot listen for its hotkeys, so dictation cannot be started from the "
           "keyboard.\n\n" +
           reason;
}

std::string xwayland_limits_text() {
    return "This is a Wayland session: Quillet's hotkeys and paste reach only programs that run "
           "on XWayland (X11 programs), not Wayland ones. To dictate into every program, log in "
           "with an X11 session (\"GNOME on Xorg\", \"Plasma (X11)\").";
}

void alert_no_hotkeys(DesktopShell& shell, const std::string& reason) {
    shell.alert_detached(ALERT_TITLE, no_hotkeys_alert_text(reason));
}

void alert_no_mic(DesktopShell& shell) {
    shell.alert_detached(ALERT_TITLE, no_mic_alert_text());
}

void alert_no_api_key(DesktopShell& shell) {
    shell.alert_detached(ALERT_TITLE, no_api_key_alert_text());
}

void alert_broken_config(DesktopShell& shell, const std::string& aside_path) {
    shell.alert_detached(ALERT_TITLE, broken_config_alert_text(aside_path));
}

}  // namespace quillet::lifecycle
