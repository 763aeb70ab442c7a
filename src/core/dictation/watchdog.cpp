#include "core/dictation/watchdog.h"

#include <cmath>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "core/util/logging.h"

namespace quillet::dictation {
namespace {

logging::Logger log() {
    return logging::get("watchdog");
}

bool sound_on(const WatchdogContext& ctx) {
    return ctx.config.get_bool("sound_on", true);
}

// The recording is promised to the run's stop before its thread exists, as the dispatch does,
// so a press meanwhile waits for the hand-over instead of being refused.
void start_handler(const WatchdogContext& ctx) {
    ctx.recorder.expect_stop();
    ctx.threads.start("watchdog-run", ctx.timeout_handler);
}

// macOS heals the modifier poller too, so it forgets modifiers it believed held.
void reset_hotkey_state_mac(const WatchdogContext& ctx) {
    if (ctx.poller_force_reset != nullptr)
        ctx.poller_force_reset->store(true);
    ctx.lock_state.reset_lock_state();
}

// Step "broken stream". Returns true when the stream looked broken (whether or not a capture
// was still there to cancel), so the time-out test is skipped for this pass.
bool heal_broken_stream(const WatchdogContext& ctx, bool with_device_change,
                        const std::function<void()>& reset_hotkeys) {
    const bool changed = with_device_change && ctx.recorder.has_device_changed();
    const bool error = ctx.recorder.has_stream_error();
    const bool stalled = ctx.recorder.is_stalled();
    if (!changed && !error && !stalled)
        return false;
    const char* reason = changed ? "input device changed"
                         : error ? "stream error"
                                 : "audio stalled";
    if (ctx.recorder.force_reset()) {
        if (with_device_change) {
            log()->warn("Recording reset ({}) — mic may have disconnected", reason);
        } else {
            log()->warn("Recording reset ({})", reason);
        }
        reset_hotkeys();
        ctx.cues.play("error", sound_on(ctx));
        ctx.status.show(fmt::format("  (audio {}, reset)", reason));
        ctx.recorder.refresh_audio_devices();
    }
    return true;
}

// Step "time-out". Returns true when the limit was exceeded and the handler started.
bool heal_timeout(const WatchdogContext& ctx, bool locked, double elapsed,
                  const std::function<void()>& reset_hotkeys) {
    const double limit =
        locked ? ctx.limits.locked_recording_timeout : ctx.limits.recording_timeout;
    if (elapsed <= limit)
        return false;
    const char* kind = locked ? "locked" : "PTT";
    log()->warn("Recording timeout after {:.0f}s ({}) — transcribing", elapsed, kind);
    reset_hotkeys();
    ctx.cues.play("error", sound_on(ctx));
    ctx.status.show(fmt::format("  (recording timed out [{}] — transcribing)", kind));
    start_handler(ctx);
    return true;
}

// The recording is already on its way to a run: a release inside the double-tap gap, or a
// run whose stop is waiting for the last buffer. The key is up because the user let go, not
// because a release was lost, and a time-out would start a second run for it.
bool ending_already(const WatchdogContext& ctx) {
    return (ctx.release_pending && ctx.release_pending()) || ctx.recorder.is_being_stopped();
}

bool any_hotkey_down(const WatchdogContext& ctx) {
    for (unsigned code : ctx.hotkeys) {
        if (ctx.keyboard.is_key_down(code))
            return true;
    }
    return false;
}

void missed_release(const WatchdogContext& ctx, const std::function<void()>& reset_hotkeys) {
    log()->warn(
        "Recording active but no hotkey physically pressed — missed release, stopping and "
        "transcribing");
    reset_hotkeys();
    start_handler(ctx);
}

void heal_tap(const WatchdogContext& ctx) {
    EventTapHolder& tap = *ctx.tap;
    if (tap.is_enabled())
        return;
    log()->warn("Event tap was disabled — re-enabling");
    tap.enable();
    ctx.clock.sleep_for(ctx.limits.tap_retest_wait);
    if (tap.is_enabled())
        return;
    log()->error("Re-enable failed — recreating event tap");
    if (tap.recreate()) {
        log()->info("Event tap recreated successfully");
    } else {
        log()->error("Failed to recreate event tap — Accessibility permission may need reset");
    }
}

}  // namespace

void watchdog_pass_mac(const WatchdogContext& ctx) {
    auto reset = [&ctx] { reset_hotkey_state_mac(ctx); };
    bool handled = false;
    if (ctx.recorder.is_recording()) {
        handled = heal_broken_stream(ctx, true, reset);
        if (!handled && ending_already(ctx))
            handled = true;
        if (!handled && ctx.recorder.is_recording()) {
            const bool locked = ctx.lock_state.is_recording_locked();
            const double elapsed = ctx.clock.monotonic() - ctx.recorder.get_record_start();
            handled = heal_timeout(ctx, locked, elapsed, reset);
        }
    }
    // A time-out has just handed this recording to a run, or it was on its way to one
    // already: testing the keys now would start a second run for the same recording.
    if (!handled) {
        try {
            if (!ctx.hotkeys.empty() && ctx.recorder.is_recording() &&
                !ctx.lock_state.is_recording_locked()) {
                const double elapsed = ctx.clock.monotonic() - ctx.recorder.get_record_start();
                if (elapsed > ctx.limits.release_grace && !any_hotkey_down(ctx)) {
                    missed_release(ctx, reset);
                }
            }
        } catch (const std::exception& e) {
            log()->error("Missed-release check error: {}", e.what());
        }
    }
    if (ctx.tap != nullptr)
        heal_tap(ctx);
}

namespace {

void pass_on_windows_rules(const WatchdogContext& ctx, const std::function<void()>& reset) {
    if (!ctx.recorder.is_recording())
        return;
    if (heal_broken_stream(ctx, false, reset))
        return;
    if (ending_already(ctx))
        return;
    const bool locked = ctx.lock_state.is_recording_locked();
    const double elapsed = ctx.clock.monotonic() - ctx.recorder.get_record_start();
    if (!ctx.hotkeys.empty() && !locked && elapsed > ctx.limits.release_grace) {
        // A probe that fails must not take the time-out with it, or a recording whose
        // release was lost would never end.
        try {
            if (!any_hotkey_down(ctx)) {
                missed_release(ctx, reset);
                return;
            }
        } catch (const std::exception& e) {
            log()->error("Missed-release check error: {}", e.what());
        }
    }
    heal_timeout(ctx, locked, elapsed, reset);
}

}  // namespace

void watchdog_pass_windows(const WatchdogContext& ctx) {
    // The key capture forgets the hotkeys it saw go down too: after a lost release (on
    // Windows, one that landed while the secure desktop had the keyboard) it would otherwise
    // take the next real press for auto-repeat and drop that whole dictation.
    pass_on_windows_rules(ctx, [&ctx] {
        if (ctx.forget_held_keys)
            ctx.forget_held_keys();
        ctx.lock_state.reset_lock_state();
    });
}

void watchdog_pass_linux(const WatchdogContext& ctx) {
    watchdog_pass_windows(ctx);
}

std::function<void()> make_timeout_handler(LockState& lock_state, std::function<void()> run) {
    return [&lock_state, run = std::move(run)] {
        lock_state.reset_lock_state();
        run();
    };
}

void run_watchdog_loop(Clock& clock, double period, const std::function<void()>& pass,
                       const std::function<bool()>& keep_going) {
    while (keep_going()) {
        clock.sleep_for(period);
        try {
            pass();
        } catch (const std::exception& e) {
            log()->error("Watchdog check error: {}", e.what());
        }
    }
}

void start_watchdog(ThreadStarter& threads, Clock& clock, double period, std::function<void()> pass,
                    bool log_started, std::function<bool()> keep_going) {
    threads.start("watchdog",
                  [&clock, period, pass = std::move(pass), keep_going = std::move(keep_going)] {
                      run_watchdog_loop(clock, period, pass, keep_going);
                  });
    if (log_started)
        log()->info("Watchdog started (recording timeout + stall detection)");
}

}  // namespace quillet::dictation
