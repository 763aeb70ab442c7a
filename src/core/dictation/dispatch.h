#pragma once
// Hotkey dispatch: turns "hotkey down", "hotkey up" and "other key down" from key capture
// into recordings, lock mode and dictation runs.
//
// Holding a hotkey records; releasing it plays "stop" and, for a lock-capable key, waits
// DOUBLE_TAP_GAP before the run starts (the recording keeps capturing meanwhile). A press of
// a lock-capable key inside that gap locks the recording on until the next hotkey press or
// any other key press, provided that recording is still running and no run has claimed it;
// otherwise the press cancels the gap's (empty) run and records afresh.
//
// Threading: the callbacks may be called from any thread (key capture threads, the modifier
// poller, short-lived break-lock threads) and return at once: they flip flags, play cues
// asynchronously and start threads. Every dictation run, the delayed release and the
// no-microphone alert run on threads of their own. Mutex order: the lock-state mutex before
// the dispatch's timer mutex; the delayed release takes only the timer mutex.
//
// Ownership: the callbacks keep the dispatch's own state alive; every object referenced by
// DispatchContext must outlive all threads the callbacks start (the whole process in the app).
#include <functional>
#include <set>

#include "core/audio/audio_recorder.h"
#include "core/audio/cue_player.h"
#include "core/dictation/background.h"
#include "core/dictation/lock_state.h"
#include "core/settings/config.h"
#include "core/util/status_line.h"

namespace quillet::dictation {

// Seconds after a release during which a second press locks recording on. Fixed: the
// configuration's `double_tap_threshold` is deliberately not consulted.
inline constexpr double DOUBLE_TAP_GAP = 0.4;

struct DispatchContext {
    Config& config;  // `sound_on` and `sample_rate` are read at every key event
    AudioRecorder& recorder;
    CuePlayer& cues;
    LockState& lock_state;
    Scheduler& scheduler;
    ThreadStarter& threads;
    StatusLine& status;
    std::function<void()> run_dictation;  // the dictation run, called on a fresh thread
    std::function<void()> alert_no_mic;   // the no-microphone alert, called on a fresh thread
};

struct DispatchCallbacks {
    std::function<void(unsigned)> on_press;    // a hotkey went down; other codes ignored
    std::function<void(unsigned)> on_release;  // a hotkey went up; other codes ignored
    std::function<bool()> break_lock;          // another key went down; true when it unlocked
    // Whether a release is waiting out the double-tap gap: its run is already on the way, so
    // the watchdog must not take that recording for one whose release was missed.
    std::function<bool()> release_pending;
};

// `lock_keys` is the hotkey set when double-tap lock is on, empty when it is off.
DispatchCallbacks _make_dispatch(DispatchContext context, std::set<unsigned> hotkeys,
                                 std::set<unsigned> lock_keys);

}  // namespace quillet::dictation
