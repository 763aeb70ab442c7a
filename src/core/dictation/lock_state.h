#pragma once
// Lock mode: whether a recording is locked on (hands-free) after a double tap. One object
// per process, created at start-up and shared by the dispatch, the watchdog and the macOS
// modifier poller.
//
// Threading: every member is safe from any thread. Its mutex is the "lock-state mutex":
// it may be held while the dispatch takes its timer mutex, never the other way round.
#include <mutex>

namespace quillet::dictation {

class LockState {
  public:
    bool is_recording_locked() const;
    // Used by the watchdog whenever it resets or times out a recording.
    void reset_lock_state();

    // The mutex held for a test-and-set of the flag (the dispatch's press and break-lock).
    class Held {
      public:
        explicit Held(LockState& state) : lock_(state.mu_), state_(state) {}
        bool active() const { return state_.active_; }
        void set_active(bool value) { state_.active_ = value; }
        void unlock() { lock_.unlock(); }

      private:
        std::unique_lock<std::mutex> lock_;
        LockState& state_;
    };

  private:
    mutable std::mutex mu_;
    bool active_ = false;
};

}  // namespace quillet::dictation
