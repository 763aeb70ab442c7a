#pragma once
// Time as a dependency: code that waits, times out or stamps records takes a Clock&, so
// tests can run the 0.4 s gaps and 7-day purges in microseconds.
//
// Threading: implementations must be safe to call from any thread.
namespace quillet {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds on a clock that never goes backwards (for intervals and deadlines).
    virtual double monotonic() = 0;
    // Seconds since the Unix epoch (for timestamps written to files).
    virtual double now() = 0;
    virtual void sleep_for(double seconds) = 0;
};

// The real clock; lives for the whole process.
Clock& system_clock();

}  // namespace quillet
