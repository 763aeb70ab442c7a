#pragma once
// A clock that moves only when told to. sleep_for() advances it at once, so code that
// waits runs instantly; other threads see the new time immediately.
#include <atomic>
#include <functional>

#include "core/util/clock.h"

namespace quillet::testing {

class FakeClock : public Clock {
public:
    explicit FakeClock(double start_monotonic = 1000.0, double start_wall = 1.7e9)
        : mono_(start_monotonic), wall_(start_wall) {}
    double monotonic() override { return mono_.load(); }
    double now() override { return wall_.load(); }
    void sleep_for(double seconds) override {
        advance(seconds);
        if (on_sleep)
            on_sleep(seconds);
    }
    void advance(double seconds) {
        mono_.store(mono_.load() + seconds);
        wall_.store(wall_.load() + seconds);
    }
    void set_wall(double t) { wall_.store(t); }

    // Runs on the sleeping thread after the time moved: what happens "during" a wait. Set
    // before the code under test runs.
    std::function<void(double)> on_sleep;

private:
    std::atomic<double> mono_;
    std::atomic<double> wall_;
};

}  // namespace quillet::testing
