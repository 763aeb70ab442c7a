/*
 * Backs the Clock interface with the standard library, reading steady_clock for intervals and
 * system_clock for timestamps, both as fractional seconds; the one shared object is built on first
 * use, which C++ makes thread-safe.
 */
#include "core/util/clock.h"

#include <chrono>
#include <thread>

namespace quillet {
namespace {
class SystemClock final : public Clock {
public:
    double monotonic() override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
    double now() override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
    void sleep_for(double seconds) override {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
};
}  // namespace

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

}  // namespace quillet
