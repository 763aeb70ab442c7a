#include "core/dictation/dispatch.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "core/util/logging.h"

namespace quillet::dictation {
namespace {

// One armed delayed release. Its state changes only under the dispatch's timer mutex, which
// is what serialises a press cancelling it against its own expiry: whichever moves it out of
// Armed first decides, so one release ends in exactly one of "lock" or "delayed run".
struct PendingRelease {
    enum class State { Armed, Cancelled, Fired };
    State state = State::Armed;
    // Whether the recording this release ended is still running and no run has claimed it.
    // Only such a release can be locked on: a press in the gap of any other release (the one
    // after a press that stopped a lock, the later of two hotkey releases, a press that found
    // no microphone) would otherwise show "locked" with nothing recording, and the next press
    // would stop that empty lock instead of recording.
    bool lockable = false;
};

class Dispatch : public std::enable_shared_from_this<Dispatch> {
  public:
    Dispatch(DispatchContext context, std::set<unsigned> hotkeys, std::set<unsigned> lock_keys)
        : ctx_(std::move(context)),
          hotkeys_(std::move(hotkeys)),
          lock_keys_(std::move(lock_keys)),
          log_(logging::get("app")) {}

    void on_press(unsigned code) {
        if (!hotkeys_.contains(code))
            return;
        const bool sound = ctx_.config.get_bool("sound_on", true);
        LockState::Held held(ctx_.lock_state);
        if (held.active()) {
            held.set_active(false);
            log_->info("Lock recording STOPPED (hotkey press)");
            start_run();
            return;
        }
        // A pending release that cannot be locked on has nothing left to stop; it is cancelled
        // with the others and this press records afresh.
        if (lock_keys_.contains(code) && cancel_pending() && ctx_.recorder.is_recording()) {
            held.set_active(true);
            ctx_.recorder.clear_capture_end();
            log_->info("Lock recording STARTED (double-tap)");
            ctx_.cues.play("lock", sound);
            ctx_.status.progress("  Recording (locked)...");
            return;
        }
        held.unlock();

        ctx_.cues.play("start", sound);
        if (ctx_.recorder.start_recording(sample_rate())) {
            {
                std::lock_guard lock(timer_mu_);
                unclaimed_recording_ = true;
            }
            ctx_.status.progress("  Recording...");
        } else if (!ctx_.recorder.is_recording()) {
            ctx_.cues.play("error", sound);
            ctx_.status.show("  (mic unavailable)");
            if (ctx_.alert_no_mic)
                ctx_.threads.start("no-mic-alert", ctx_.alert_no_mic);
        }
        // Otherwise a recording is already running (the other hotkey is held): the start
        // cue was the whole answer.
    }

    void on_release(unsigned code) {
        if (!hotkeys_.contains(code))
            return;
        if (ctx_.lock_state.is_recording_locked())
            return;
        const bool sound = ctx_.config.get_bool("sound_on", true);
        if (ctx_.recorder.is_recording()) {
            // What was said ends here; the double-tap gap lets the stream deliver it.
            ctx_.recorder.mark_capture_end();
            ctx_.cues.play("stop", sound);
        }
        if (!lock_keys_.contains(code)) {
            start_run();
            return;
        }
        auto pending = std::make_shared<PendingRelease>();
        {
            std::lock_guard lock(timer_mu_);
            pending->lockable = unclaimed_recording_;
            armed_.push_back(pending);
        }
        ctx_.scheduler.call_later(DOUBLE_TAP_GAP,
                                  [self = shared_from_this(), pending] { self->expire(pending); });
    }

    bool break_lock() {
        {
            LockState::Held held(ctx_.lock_state);
            if (!held.active())
                return false;
            held.set_active(false);
            // Before the lock is let go: a press that follows must find the recording
            // claimed by this run's stop.
            claim_recording();
        }
        log_->info("Lock recording STOPPED (any-key break)");
        start_run_thread();
        return true;
    }

    bool release_pending() {
        std::lock_guard lock(timer_mu_);
        return std::any_of(armed_.begin(), armed_.end(),
                           [](const auto& p) { return p->state == PendingRelease::State::Armed; });
    }

  private:
    // Takes every armed release out of the slot and cancels it; true when one of them can be
    // locked on. Releases of two held hotkeys can arm two delays; a double tap must cancel
    // both, or the older one would stop the recording that has just been locked on.
    bool cancel_pending() {
        std::lock_guard lock(timer_mu_);
        bool lockable = false;
        for (auto& p : armed_) {
            if (p->state == PendingRelease::State::Armed) {
                p->state = PendingRelease::State::Cancelled;
                lockable = lockable || p->lockable;
            }
        }
        armed_.clear();
        return lockable;
    }

    void expire(const std::shared_ptr<PendingRelease>& pending) {
        {
            std::lock_guard lock(timer_mu_);
            if (pending->state != PendingRelease::State::Armed)
                return;
            pending->state = PendingRelease::State::Fired;
            std::erase(armed_, pending);
            // In the same step as the firing, so that no press sees the release gone and the
            // recording not yet claimed.
            claim_recording_locked();
        }
        log_->info("Delayed release fired — starting transcription");
        start_run_thread();
    }

    void start_run() {
        claim_recording();
        start_run_thread();
    }

    // Every run stops the recording that is running now, so from here on no release of it
    // can be locked on; a release still waiting out its gap keeps its (empty) run. The
    // recorder is told before the run's thread exists, so a press that beats the thread to
    // the stop waits for the hand-over instead of being refused as if the other hotkey held
    // the recording. Lock order: lock state, then timer_mu_, then the recorder's own.
    void claim_recording() {
        std::lock_guard lock(timer_mu_);
        claim_recording_locked();
    }
    void claim_recording_locked() {
        unclaimed_recording_ = false;
        for (auto& p : armed_)
            p->lockable = false;
        ctx_.recorder.expect_stop();
    }
    void start_run_thread() { ctx_.threads.start("dictation", ctx_.run_dictation); }

    int sample_rate() const { return recording_sample_rate(ctx_.config); }

    DispatchContext ctx_;
    const std::set<unsigned> hotkeys_;
    const std::set<unsigned> lock_keys_;
    logging::Logger log_;
    std::mutex timer_mu_;
    std::vector<std::shared_ptr<PendingRelease>> armed_;  // the pending-release slot
    // A press started the current recording and no run has been started for it since.
    bool unclaimed_recording_ = false;  // guarded by timer_mu_
};

}  // namespace

DispatchCallbacks _make_dispatch(DispatchContext context, std::set<unsigned> hotkeys,
                                 std::set<unsigned> lock_keys) {
    auto d =
        std::make_shared<Dispatch>(std::move(context), std::move(hotkeys), std::move(lock_keys));
    return DispatchCallbacks{
        [d](unsigned code) { d->on_press(code); },
        [d](unsigned code) { d->on_release(code); },
        [d] { return d->break_lock(); },
        [d] { return d->release_pending(); },
    };
}

}  // namespace quillet::dictation
