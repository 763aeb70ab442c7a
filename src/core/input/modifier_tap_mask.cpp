#include "core/input/modifier_tap_mask.h"

#include <exception>
#include <utility>

#include "core/settings/config.h"

namespace quillet::tap_mask {

std::set<unsigned> codes_needing_mask(const std::set<unsigned>& hotkeys, OsKind os) {
    std::set<unsigned> out;
    if (os == OsKind::MacOS) return out;
    const auto& table = KEYCODE_MAP(os);
    for (const char* name : {"alt_l", "alt_r", "cmd_l", "cmd_r"}) {
        auto it = table.find(name);
        if (it != table.end() && hotkeys.count(it->second)) out.insert(it->second);
    }
    return out;
}

std::function<void(unsigned)> with_mask(std::function<void(unsigned)> on_press,
                                        const std::set<unsigned>& hotkeys, OsKind os,
                                        std::function<void()> send_mask, logging::Logger log) {
    std::set<unsigned> masked = codes_needing_mask(hotkeys, os);
    return [on_press = std::move(on_press), masked = std::move(masked),
            send_mask = std::move(send_mask), log = std::move(log)](unsigned code) {
        if (masked.count(code) && send_mask) {
            try {
                send_mask();
            } catch (const std::exception& e) {
                log->warn("Could not keep the hotkey from opening a menu: {}", e.what());
            }
        }
        if (on_press) on_press(code);
    };
}

}  // namespace quillet::tap_mask
