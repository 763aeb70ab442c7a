#include "core/input/hotkey_listener.h"

#include <thread>

#include "core/util/text.h"

namespace quillet {

HotkeyListener::HotkeyListener(const std::set<unsigned>& hotkey_codes,
                               std::map<unsigned, std::string> names, HotkeyCallbacks callbacks,
                               std::string code_label, logging::Logger log)
    : callbacks_(std::move(callbacks)), code_label_(std::move(code_label)), log_(std::move(log)) {
    for (unsigned code : hotkey_codes) {
        auto it = names.find(code);
        if (it == names.end()) {
            log_->warn("No keyboard mapping for {} {}", code_label_, logging::hex_code(code));
            continue;
        }
        targets_.emplace(code, it->second);
        listed_.push_back(it->second);
    }
    if (targets_.empty())
        log_->error("No valid hotkey mappings found");
}

void HotkeyListener::announce_active() const {
    log_->info("Global keyboard hook active for: {}", text::join(listed_, ", "));
}

void HotkeyListener::on_key(unsigned code, bool down) {
    auto it = targets_.find(code);
    if (it == targets_.end()) {
        // Any other key-down ends lock mode, modifiers and auto-repeat included.
        if (down && callbacks_.break_lock)
            std::thread(callbacks_.break_lock).detach();
        return;
    }
    std::lock_guard lock(mu_);
    if (down) {
        if (!held_.insert(code).second)
            return;  // auto-repeat of a held hotkey
        log_->info("Hotkey PRESSED: {} ({} {})", it->second, code_label_, logging::hex_code(code));
        if (callbacks_.on_press)
            callbacks_.on_press(code);
    } else {
        if (held_.erase(code) == 0)
            return;  // a release we never saw pressed
        log_->info("Hotkey RELEASED: {} ({} {})", it->second, code_label_, logging::hex_code(code));
        if (callbacks_.on_release)
            callbacks_.on_release(code);
    }
}

std::set<unsigned> HotkeyListener::held() const {
    std::lock_guard lock(mu_);
    return held_;
}

void HotkeyListener::forget_held() {
    std::lock_guard lock(mu_);
    held_.clear();
}

const std::map<std::string, std::string>& hotkey_display_names() {
    static const std::map<std::string, std::string> names = [] {
        std::map<std::string, std::string> m = {
            {"ctrl_l", "left ctrl"},    {"ctrl_r", "right ctrl"},
            {"shift_l", "left shift"},  {"shift_r", "right shift"},
            {"alt_l", "left alt"},      {"alt_r", "right alt"},
            {"cmd_l", "left windows"},  {"cmd_r", "right windows"},
            {"caps_lock", "caps lock"}, {"tab", "tab"},
            {"space", "space"},         {"ctrl", "left ctrl"},
            {"shift", "left shift"},    {"alt", "left alt"},
            {"cmd", "left windows"},
        };
        // Appended rather than "f" + to_string(n): GCC 12 at -O3 reports a false -Wrestrict
        // overlap for a literal prepended to a temporary string.
        for (int n = 1; n <= 20; ++n) {
            std::string key = "f";
            key += std::to_string(n);
            m[key] = key;
        }
        return m;
    }();
    return names;
}

}  // namespace quillet
