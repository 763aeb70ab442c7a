#pragma once
// The Quartz side of macOS key capture: the listen-only event tap on a thread of its own
// running a CFRunLoop (its events go to mac_keys::TapHandler), the HID system's modifier
// flags and key state for the modifier poller and the watchdog, and the tap holder the
// watchdog uses to re-enable or re-create a tap the system switched off.
//
// Threading: the tap callback runs on the tap thread. The holder's members may be called
// from any thread (a mutex guards the current tap); the watchdog is their only caller
// after start-up. The HID readers are stateless and safe from any thread.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "core/dictation/watchdog.h"
#include "core/input/mac_key_capture.h"

struct __CFMachPort;
struct __CFRunLoop;
struct __CFRunLoopSource;

namespace quillet::mac {

class QuartzEventTap final : public dictation::EventTapHolder {
  public:
    // `handler` outlives the tap (both live for the whole process).
    explicit QuartzEventTap(mac_keys::TapHandler& handler) : handler_(handler) {}
    ~QuartzEventTap() override;
    QuartzEventTap(const QuartzEventTap&) = delete;
    QuartzEventTap& operator=(const QuartzEventTap&) = delete;

    // Starts the tap thread and its first tap. False, with a reason a user can act on, when
    // the system refuses the tap (Accessibility not granted).
    bool start(std::string* error);

    bool is_enabled() override;
    void enable() override;
    bool recreate() override;

  private:
    // Creates a tap, attaches it to the tap thread's run loop and enables it, replacing the
    // current one. Caller holds mu_.
    bool install_locked();

    mac_keys::TapHandler& handler_;
    std::mutex mu_;
    __CFMachPort* tap_ = nullptr;
    __CFRunLoopSource* source_ = nullptr;
    __CFRunLoop* loop_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// CGEventSourceFlagsState and CGEventSourceSecondsSinceLastEventType on the HID system
// state, for the modifier poller.
class QuartzHidState final : public mac_keys::MacHidState {
  public:
    unsigned long modifier_flags() override;
    double seconds_since_last_key_down() override;
};

// The watchdog's missed-release test: device bits for modifiers, CGEventSourceKeyState
// for other keys (the choice is mac_keys::hid_key_down).
class QuartzKeyboardProbe final : public dictation::KeyboardProbe {
  public:
    bool is_key_down(unsigned code) override;
};

}  // namespace quillet::mac
