#include "core/input/windows_keys.h"

#include "core/input/hotkey_listener.h"
#include "core/input/self_injection_guard.h"
#include "core/settings/config.h"

namespace quillet::windows_keys {
namespace {
// The system's values under names of our own: on Windows <windows.h> (which the logging
// and formatting headers pull in there) defines the system names as macros.
constexpr unsigned MSG_KEYDOWN = 0x0100, MSG_KEYUP = 0x0101;
constexpr unsigned MSG_SYSKEYDOWN = 0x0104, MSG_SYSKEYUP = 0x0105;
constexpr unsigned LEFT_CONTROL_VK = 0xA2;
constexpr unsigned ALTGR_CTRL_SCAN_CODE = 0x21D;
}  // namespace

bool reaches_listener(unsigned vk, unsigned scan_code, bool down, bool injected,
                      SelfInjectionGuard* guard) {
    if (vk == LEFT_CONTROL_VK && scan_code == ALTGR_CTRL_SCAN_CODE)
        return false;
    // Only synthetic events can be ours, so a key the user holds during a paste still counts.
    return !(injected && guard != nullptr && guard->claim(vk, down));
}

std::optional<bool> key_direction(unsigned message) {
    switch (message) {
        case MSG_KEYDOWN:
        case MSG_SYSKEYDOWN:
            return true;
        case MSG_KEYUP:
        case MSG_SYSKEYUP:
            return false;
        default:
            return std::nullopt;
    }
}

bool async_state_down(short state) {
    return (static_cast<unsigned short>(state) & 0x8000u) != 0;
}

const std::map<unsigned, std::string>& VK_TO_KB_NAME() {
    static const std::map<unsigned, std::string> names = [] {
        std::map<unsigned, std::string> m;
        for (const auto& [name, vk] : KEYCODE_MAP(OsKind::Windows)) {
            auto shown = hotkey_display_names().find(name);
            if (shown != hotkey_display_names().end())
                m.emplace(vk, shown->second);
        }
        return m;
    }();
    return names;
}

}  // namespace quillet::windows_keys
