#pragma once
// macOS key capture logic: modifier hotkeys are polled from the HID system's modifier flags
// 20 times a second (the device bits tell left from right, and polling survives the system
// switching the event tap off); every other hotkey and every other key press comes from a
// listen-only event tap. Both turn what they see into press, release and break-lock.
//
// The Quartz calls sit behind MacHidState and the tap's plain callback signature, so the
// whole behaviour runs and is tested on any system; the macOS member supplies the real
// flags and feeds the tap's events in.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "core/input/hotkey_listener.h"
#include "core/input/self_injection_guard.h"
#include "core/util/clock.h"
#include "core/util/logging.h"

namespace quillet::mac_keys {

// Key code -> device-dependent modifier bit (NX_DEVICE...KEYMASK).
const std::map<unsigned, unsigned long>& MODIFIER_TO_NS_FLAG();
// kCGEventKeyDown, kCGEventKeyUp, kCGEventFlagsChanged as a tap mask.
inline constexpr unsigned long EVENT_MASK = 0x1C00;

// (poller codes, tap codes): modifiers with a device bit are polled, other keys tapped;
// Caps Lock has no device bit and is watched by neither.
std::pair<std::set<unsigned>, std::set<unsigned>> classify_modifier_hotkeys(
    const std::set<unsigned>& hotkeys);

enum class TapEvent { KeyDown, KeyUp, FlagsChanged };

// Written into the source-user-data field of every key event Quillet posts itself, so the
// tap can tell its own paste chord from the user's keys (the bytes spell Qullet).
inline constexpr std::int64_t OWN_EVENT_TAG = 0x51756C6C6574;

// A Quartz event type as the tap callback receives it: kCGEventKeyDown (10), kCGEventKeyUp
// (11), kCGEventFlagsChanged (12); anything else, the notices that the system switched the
// tap off among them, is not a key event (nullopt).
std::optional<TapEvent> tap_event_from_type(unsigned cg_event_type);

// The watchdog's physical test of one hotkey: a modifier with a device bit is down when its
// bit is set in the HID system's flags; any other key is asked of the HID key state.
bool hid_key_down(unsigned keycode, unsigned long flags,
                  const std::function<bool(unsigned keycode)>& key_state);

// The tap callback's behaviour. Thread: the event tap thread. Never throws.
class TapHandler {
public:
    // `guard` (may be null, else outlives the handler) holds the key events our own paste
    // is sending.
    TapHandler(std::set<unsigned> hotkeys, std::set<unsigned> tap_codes, HotkeyCallbacks callbacks,
               Clock& clock, SelfInjectionGuard* guard = nullptr);
    // `own_tag`: the event carries OWN_EVENT_TAG. Such an event that the guard expects is
    // our paste chord coming back and is dropped: its V would otherwise break a recording
    // locked on meanwhile.
    void on_event(TapEvent type, unsigned keycode, bool autorepeat, bool own_tag = false);
    // Monotonic time of the last key-down of a tapped hotkey (the poller's lock-break test
    // must not mistake the hotkey's own second press for "another key").
    double last_hotkey_down() const { return last_hotkey_down_.load(); }

private:
    std::set<unsigned> hotkeys_, tap_codes_;
    HotkeyCallbacks callbacks_;
    Clock& clock_;
    SelfInjectionGuard* guard_;
    logging::Logger log_;
    std::atomic<double> last_hotkey_down_{-1e9};
};

// The HID system's state, as the poller reads it.
class MacHidState {
public:
    virtual ~MacHidState() = default;
    virtual unsigned long modifier_flags() = 0;
    virtual double seconds_since_last_key_down() = 0;
};

// Shared with the watchdog, which sets force_reset; the poller clears it.
struct PollerState {
    std::atomic<bool> force_reset{false};
};

// One poller; sample() is one 50 ms step, run() loops it on a thread.
// Threading: sample() is called only from the poller thread (or a test); force_reset may be
// set from any thread.
class ModifierPoller {
public:
    // `guard` (may be null): while our own paste chord is being sent, and just after, the
    // HID system's last key-down may be our V, which must not break a locked recording.
    ModifierPoller(std::set<unsigned> codes, HotkeyCallbacks callbacks,
                   std::function<bool()> is_locked, MacHidState& hid, Clock& clock,
                   const TapHandler* tap = nullptr, SelfInjectionGuard* guard = nullptr);
    ~ModifierPoller();
    PollerState& state() { return state_; }
    // Logs the starting line; called once before the first sample.
    void begin();
    void sample();
    // Starts the thread: 0.5 s pause, then begin() and a sample every 0.05 s.
    void start();

private:
    std::set<unsigned> codes_;
    HotkeyCallbacks callbacks_;
    std::function<bool()> is_locked_;
    MacHidState& hid_;
    Clock& clock_;
    const TapHandler* tap_;
    SelfInjectionGuard* guard_;
    logging::Logger log_;
    PollerState state_;
    std::map<unsigned, bool> down_;
    bool wait_for_release_ = false;
    double prev_since_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace quillet::mac_keys
