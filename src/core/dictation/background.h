#pragma once
// Where the dictation core's background work runs: fresh threads for every run, alert and
// healing step, and one-shot delays (the double-tap gap). Both are objects handed in at
// start-up so that tests can join every thread they caused and fire delays on demand.
#include <functional>
#include <string>

#include "core/util/clock.h"

namespace quillet::dictation {

// Starts a new thread for each call and returns at once; the thread is never reused.
// An exception escaping `fn` is logged under "quillet.app" instead of ending the process.
//
// Threading: start() may be called from any thread, including threads it started.
class ThreadStarter {
  public:
    virtual ~ThreadStarter() = default;
    virtual void start(std::string name, std::function<void()> fn) = 0;
};

// Detached threads that end with the process; nothing joins them (the process's rule).
ThreadStarter& detached_threads();

// Runs `fn` once, `seconds` from now, on a thread that is not the caller's. There is no
// cancel: whoever arms a delay decides at expiry whether it still applies (see dispatch).
//
// Threading: call_later() may be called from any thread and returns at once.
class Scheduler {
  public:
    virtual ~Scheduler() = default;
    virtual void call_later(double seconds, std::function<void()> fn) = 0;
};

// The real scheduler: one thread per delay, waiting on the given clock.
class ThreadScheduler final : public Scheduler {
  public:
    ThreadScheduler(Clock& clock, ThreadStarter& threads) : clock_(clock), threads_(threads) {}
    void call_later(double seconds, std::function<void()> fn) override;

  private:
    Clock& clock_;
    ThreadStarter& threads_;
};

}  // namespace quillet::dictation
