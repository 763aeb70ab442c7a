#pragma once
// Global key capture: every key-down and key-up of the user's session, delivered without
// grabbing or delaying them. Codes are the hotkey table's codes for this system (Linux: input
// event codes, Windows: virtual-key codes).
//
// Threading: start() spawns the capture's own threads; the sink is called on one of them, one
// event at a time in order, never on a thread the system's key delivery waits for. A slow
// sink only delays the events behind it. The object owns its threads and stops them on
// destruction.
#include <functional>
#include <string>

namespace quillet {

class KeyCapture {
public:
    using Sink = std::function<void(unsigned code, bool down)>;
    virtual ~KeyCapture() = default;
    // False, with a reason a user can act on, when capture is impossible (e.g. no X server).
    virtual bool start(Sink sink, std::string* error) = 0;
    virtual void stop() = 0;
};

// Whether a key is physically down right now (the watchdog's missed-release test).
//
// Threading: safe from any thread.
class KeyboardState {
public:
    virtual ~KeyboardState() = default;
    // nullopt-like false/true; `known` is false when the state cannot be read.
    virtual bool is_down(unsigned code, bool* known) = 0;
};

}  // namespace quillet
