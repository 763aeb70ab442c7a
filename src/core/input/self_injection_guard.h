#pragma once
// The key events Quillet sends itself (the paste shortcut) come back through global key
// capture like any other key. Left alone, the Ctrl of a paste that lands while a new
// recording is locked on would count as "another key" and break that lock, and a Ctrl
// hotkey would even start a recording. The paster announces the exact events it is about to
// inject; key capture claims each of them once as it arrives and drops it.
//
// The match is narrow on purpose: only the announced (code, direction) pairs, each one
// claimed once, and only until shortly after the paster has finished sending. Capture
// additionally checks that the event came from the synthetic-input device where it can tell,
// so a user's own Ctrl held during a paste is never swallowed.
//
// Threading: every member is safe from any thread (the paster's thread opens and closes,
// the capture thread claims). Ownership: one object per process, created at start-up and
// handed by reference to the paster and to key capture; it must outlive both.
#include <limits>
#include <mutex>
#include <vector>

#include "core/util/clock.h"

namespace quillet {

class SelfInjectionGuard {
  public:
    struct KeyEvent {
        unsigned code;  // the platform's raw key code (X keycode on Linux)
        bool down;
    };

    // Capture reads injected events a little after the sender has flushed them; announced
    // events not claimed within `linger` seconds of close() are forgotten.
    explicit SelfInjectionGuard(Clock& clock, double linger = 0.5);

    // Announces events about to be injected. Expected until claimed, or `linger` after close().
    void open(const std::vector<KeyEvent>& events);
    // The injection has been sent (or has failed).
    void close();
    // Whether this event is one of ours; if so it is consumed and must be dropped.
    bool claim(unsigned code, bool down);
    // Announced events not claimed yet (and not expired).
    std::size_t pending();
    // Whether an injection is being sent, or ended less than `seconds` ago. For observers
    // that see only the effect of key events, not the events (the macOS poller's "seconds
    // since the last key-down").
    bool sent_within(double seconds);

    // open() now, close() when the scope ends, also when sending throws.
    class Window {
      public:
        Window(SelfInjectionGuard* guard, const std::vector<KeyEvent>& events);
        ~Window();
        Window(const Window&) = delete;
        Window& operator=(const Window&) = delete;

      private:
        SelfInjectionGuard* guard_;
    };

  private:
    static constexpr double OPEN = std::numeric_limits<double>::infinity();
    struct Expected {
        KeyEvent event;
        double deadline;  // OPEN while the sender is still sending
    };
    void drop_expired(double now);

    Clock& clock_;
    const double linger_;
    std::mutex mu_;
    std::vector<Expected> expected_;
    int sending_ = 0;              // open() calls not closed yet
    double last_close_ = -OPEN;    // monotonic time of the last close()
};

}  // namespace quillet
