/*
 * Runs each job on its own detached thread and builds delays on top: a delay is such a thread that
 * sleeps on the given clock first. The catch clauses are needed because an exception leaving a
 * thread function would terminate the process.
 */
#include "core/dictation/background.h"

#include <exception>
#include <thread>

#include "core/util/logging.h"

namespace quillet::dictation {
namespace {

class DetachedThreads final : public ThreadStarter {
  public:
    void start(std::string name, std::function<void()> fn) override {
        std::thread([name = std::move(name), fn = std::move(fn)] {
            try {
                fn();
            } catch (const std::exception& e) {
                logging::get("app")->error("Unhandled error on thread {}: {}", name, e.what());
            } catch (...) {
                logging::get("app")->error("Unhandled error on thread {}", name);
            }
        }).detach();
    }
};

}  // namespace

ThreadStarter& detached_threads() {
    static DetachedThreads threads;
    return threads;
}

void ThreadScheduler::call_later(double seconds, std::function<void()> fn) {
    // The lambda captures the clock, not `this`, so a pending delay needs the clock to stay alive
    // but not the scheduler.
    Clock& clock = clock_;
    threads_.start("timer", [&clock, seconds, fn = std::move(fn)] {
        clock.sleep_for(seconds);
        fn();
    });
}

}  // namespace quillet::dictation
