#include "core/input/mac_key_capture.h"

#include <limits>

#include "core/settings/config.h"
#include "core/util/text.h"

namespace quillet::mac_keys {
namespace {
constexpr double INF = std::numeric_limits<double>::infinity();
// A tapped hotkey's own key-down within this window is not "another key".
constexpr double OWN_PRESS_WINDOW = 0.15;
}  // namespace

const std::map<unsigned, unsigned long>& MODIFIER_TO_NS_FLAG() {
    static const std::map<unsigned, unsigned long> m = {
        {59, 0x1}, {62, 0x2000}, {56, 0x2}, {60, 0x4}, {58, 0x20}, {61, 0x40}, {55, 0x8}, {54, 0x10},
    };
    return m;
}

std::pair<std::set<unsigned>, std::set<unsigned>> classify_modifier_hotkeys(
    const std::set<unsigned>& hotkeys) {
    std::set<unsigned> poll, tap;
    const auto& modifiers = MODIFIER_KEYCODES(OsKind::MacOS);
    for (unsigned code : hotkeys) {
        if (!modifiers.count(code)) {
            tap.insert(code);
        } else if (MODIFIER_TO_NS_FLAG().count(code)) {
            poll.insert(code);
        }
    }
    return {poll, tap};
}

std::optional<TapEvent> tap_event_from_type(unsigned cg_event_type) {
    switch (cg_event_type) {
        case 10:
            return TapEvent::KeyDown;
        case 11:
            return TapEvent::KeyUp;
        case 12:
            return TapEvent::FlagsChanged;
        default:
            return std::nullopt;
    }
}

bool hid_key_down(unsigned keycode, unsigned long flags,
                  const std::function<bool(unsigned keycode)>& key_state) {
    auto bit = MODIFIER_TO_NS_FLAG().find(keycode);
    if (bit != MODIFIER_TO_NS_FLAG().end()) return (flags & bit->second) != 0;
    return key_state(keycode);
}

TapHandler::TapHandler(std::set<unsigned> hotkeys, std::set<unsigned> tap_codes,
                       HotkeyCallbacks callbacks, Clock& clock, SelfInjectionGuard* guard)
    : hotkeys_(std::move(hotkeys)), tap_codes_(std::move(tap_codes)),
      callbacks_(std::move(callbacks)), clock_(clock), guard_(guard),
      log_(logging::get("hotkey_mac")) {}

void TapHandler::on_event(TapEvent type, unsigned keycode, bool autorepeat, bool own_tag) {
    try {
        // The tag alone could be copied by another program; the guard confirms that we are
        // sending exactly this event right now.
        if (own_tag && guard_ != nullptr && type != TapEvent::FlagsChanged &&
            guard_->claim(keycode, type == TapEvent::KeyDown))
            return;
        if (!hotkeys_.count(keycode)) {
            if (type == TapEvent::KeyDown && !autorepeat && callbacks_.break_lock) {
                std::thread(callbacks_.break_lock).detach();
            }
            return;
        }
        if (!tap_codes_.count(keycode)) return;  // modifiers belong to the poller
        // Every key-down of a tapped hotkey, repeats included, is its own: a second tap held
        // past the repeat delay must not look like another key to the poller's lock-break test.
        if (type == TapEvent::KeyDown) last_hotkey_down_ = clock_.monotonic();
        if (type == TapEvent::KeyDown && !autorepeat) {
            log_->info("Hotkey PRESSED ({})", logging::hex_code(keycode));
            if (callbacks_.on_press) callbacks_.on_press(keycode);
        } else if (type == TapEvent::KeyUp) {
            log_->info("Hotkey RELEASED ({})", logging::hex_code(keycode));
            if (callbacks_.on_release) callbacks_.on_release(keycode);
        }
    } catch (const std::exception& e) {
        log_->error("Event callback error: {}", e.what());
    }
}

ModifierPoller::ModifierPoller(std::set<unsigned> codes, HotkeyCallbacks callbacks,
                               std::function<bool()> is_locked, MacHidState& hid, Clock& clock,
                               const TapHandler* tap, SelfInjectionGuard* guard)
    : codes_(std::move(codes)), callbacks_(std::move(callbacks)), is_locked_(std::move(is_locked)),
      hid_(hid), clock_(clock), tap_(tap), guard_(guard), log_(logging::get("hotkey_mac")),
      prev_since_(INF) {
    log_->info("Modifier key poller active (20Hz)");
}

ModifierPoller::~ModifierPoller() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void ModifierPoller::begin() {
    for (unsigned c : codes_) down_[c] = false;
    wait_for_release_ = false;
    prev_since_ = INF;
    std::vector<std::string> listed;
    for (unsigned c : codes_) listed.push_back(logging::hex_code(c));
    log_->info("Poller loop starting \u2014 tracking keycodes: {}", text::join(listed, ", "));
}

void ModifierPoller::sample() {
    try {
        if (state_.force_reset.exchange(false)) {
            for (auto& [code, down] : down_) down = false;
            wait_for_release_ = true;
            log_->info("Modifier poller state reset by watchdog \u2014 waiting for key release");
            return;
        }
        unsigned long flags = hid_.modifier_flags();
        const auto& bits = MODIFIER_TO_NS_FLAG();
        if (wait_for_release_) {
            for (unsigned c : codes_) {
                if (flags & bits.at(c)) return;
            }
            wait_for_release_ = false;
            log_->info("Key released \u2014 poller ready");
            return;
        }
        bool pressed_now = false;
        for (unsigned c : codes_) {
            bool is_down = (flags & bits.at(c)) != 0;
            if (is_down && !down_[c]) {
                log_->info("Hotkey PRESSED (poller, {})", logging::hex_code(c));
                if (callbacks_.on_press) callbacks_.on_press(c);
                pressed_now = true;
            } else if (!is_down && down_[c]) {
                log_->info("Hotkey RELEASED (poller, {})", logging::hex_code(c));
                if (callbacks_.on_release) callbacks_.on_release(c);
            }
            down_[c] = is_down;
        }
        if (callbacks_.break_lock && is_locked_ && is_locked_()) {
            double since = hid_.seconds_since_last_key_down();
            bool own_press = tap_ && clock_.monotonic() - tap_->last_hotkey_down() < OWN_PRESS_WINDOW;
            bool own_paste = guard_ && guard_->sent_within(OWN_PRESS_WINDOW);
            if (since < 0.1 && prev_since_ >= 0.1 && !pressed_now && !own_press && !own_paste) {
                log_->info("Lock break detected via poller (since={:.3f}s)", since);
                std::thread(callbacks_.break_lock).detach();
            }
            prev_since_ = since;
        } else {
            prev_since_ = INF;
        }
    } catch (const std::exception& e) {
        log_->error("Poller error: {}", e.what());
    }
}

void ModifierPoller::start() {
    thread_ = std::thread([this] {
        clock_.sleep_for(0.5);
        begin();
        while (!stop_) {
            sample();
            clock_.sleep_for(0.05);
        }
    });
}

}  // namespace quillet::mac_keys
