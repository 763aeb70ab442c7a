#pragma once
// The watchdog: one background thread per process that wakes every few seconds and heals a
// broken microphone stream, a recording that has run too long, a recording whose key
// release was lost and (macOS) an event tap the system switched off. Each platform version
// is one pass function over the same context; the loop is shared.
//
// Threading: a pass runs on the watchdog thread and calls only thread-safe operations (the
// recorder's queries, the lock state, the probes). Every dictation run it causes starts on
// a new thread through ThreadStarter, never on the watchdog's own.
#include <atomic>
#include <functional>
#include <set>

#include "core/audio/audio_recorder.h"
#include "core/audio/cue_player.h"
#include "core/dictation/background.h"
#include "core/dictation/lock_state.h"
#include "core/settings/config.h"
#include "core/util/clock.h"
#include "core/util/os_kind.h"
#include "core/util/status_line.h"

namespace quillet::dictation {

struct WatchdogLimits {
    double period = 5.0;                      // between passes; the first pass comes one period in
    double recording_timeout = 60.0;          // RECORDING_TIMEOUT (push-to-talk)
    double locked_recording_timeout = 300.0;  // LOCKED_RECORDING_TIMEOUT
    double release_grace = 1.0;               // no missed-release test this soon after a start
    double tap_retest_wait = 0.5;             // after re-enabling the macOS event tap

    // macOS allows a locked recording 90 minutes, Windows (and Linux) 5 minutes.
    static WatchdogLimits for_os(OsKind os) {
        WatchdogLimits limits;
        if (os == OsKind::MacOS)
            limits.locked_recording_timeout = 5400.0;
        return limits;
    }
};

// The keyboard's physical state, independent of the events key capture delivered. On macOS
// the member reads the HID event source (modifier flag bits for modifier hotkeys, key state
// otherwise); on Windows GetAsyncKeyState; on Linux the X server's key map.
// Threading: called from the watchdog thread only. May throw quillet::Error.
class KeyboardProbe {
  public:
    virtual ~KeyboardProbe() = default;
    virtual bool is_key_down(unsigned code) = 0;
};

// The macOS event tap holder: the current tap and its run-loop source. The watchdog is the
// only writer after start-up. recreate() builds a new listen-only tap with the original mask
// and callback, attaches it to the tap thread's run loop, enables it and stores it; false
// when the system refuses (Accessibility revoked).
class EventTapHolder {
  public:
    virtual ~EventTapHolder() = default;
    virtual bool is_enabled() = 0;
    virtual void enable() = 0;
    virtual bool recreate() = 0;
};

struct WatchdogContext {
    AudioRecorder& recorder;
    CuePlayer& cues;
    Config& config;  // `sound_on`, read at every healing step
    LockState& lock_state;
    Clock& clock;
    ThreadStarter& threads;
    StatusLine& status;
    KeyboardProbe& keyboard;
    std::set<unsigned> hotkeys;
    // Resets the lock state and runs the dictation run on the thread it is called on.
    std::function<void()> timeout_handler;
    WatchdogLimits limits;
    // macOS only: the tap holder, and the modifier poller's force-reset flag (nullptr when
    // there is no poller).
    EventTapHolder* tap = nullptr;
    std::atomic<bool>* poller_force_reset = nullptr;
    // The dispatch's "a release is waiting out the double-tap gap" (every platform main sets
    // it; empty only in tests that have no dispatch). While it
    // is true the recording's release was seen and its run starts within the gap, so neither
    // the missed-release test nor the time-out may start a second run for it.
    std::function<bool()> release_pending = nullptr;
    // Linux and Windows: makes the key capture forget which hotkeys it saw go down (empty:
    // none).
    std::function<void()> forget_held_keys = nullptr;
};

void watchdog_pass_mac(const WatchdogContext& ctx);
// The hotkey-state reset of both also clears the key capture's held set.
void watchdog_pass_windows(const WatchdogContext& ctx);
// Linux follows the Windows rules (limits, missed release first, no device-change test).
void watchdog_pass_linux(const WatchdogContext& ctx);

// The timeout handler start-up hands to the watchdog: lock off, then the run.
std::function<void()> make_timeout_handler(LockState& lock_state, std::function<void()> run);

// Sleeps one period, runs a pass, and repeats while keep_going() says so. An error escaping a
// pass is logged and the loop goes on.
void run_watchdog_loop(Clock& clock, double period, const std::function<void()>& pass,
                       const std::function<bool()>& keep_going);

// Starts the watchdog thread and returns at once. `pass` is the platform's pass function
// bound to its context; `log_started` is the Windows (and Linux) start-up line. In the
// program the thread runs until the process ends.
void start_watchdog(
    ThreadStarter& threads, Clock& clock, double period, std::function<void()> pass,
    bool log_started, std::function<bool()> keep_going = [] { return true; });

}  // namespace quillet::dictation
