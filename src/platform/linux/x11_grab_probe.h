#pragma once
// Tells whether a key-down happened while some client held the keyboard grabbed: a screen
// locker, an open menu, a window manager's window switcher.
//
// The key capture speaks XInput 2.1, whose raw events reach it through any grab; that is what
// lets the hotkey work without a grab of our own. But a hotkey pressed at a locked screen must
// not start a recording, and a password typed there must not end a locked one and have its
// text pasted into the password field. The server holds raw events back from a client that
// speaks XInput 2.0 while the keyboard is grabbed, so the probe listens as one, on a
// connection of its own: a key-down the capture saw that the probe did not was pressed under
// a grab. Only key-downs are compared; a release always ends what its press began.
//
// Threading: one thread only (the capture thread). Owns its X connection.
#include <deque>
#include <string>
#include <utility>

#include "platform/linux/x11_display.h"

namespace quillet {

class X11GrabProbe {
public:
    // False with `error` set when the probe cannot listen (no XInput 2.0 on this server).
    bool open(std::string* error);

    // True when the key-down with this server time and keycode reached the probe too, that
    // is, no grab held it back. Ask once per key-down, in the order the capture read them.
    bool seen_outside_grab(unsigned long server_time, unsigned keycode);

private:
    void read_pending();
    bool take(unsigned long server_time, unsigned keycode);

    x11::DisplayPtr display_;
    int xi_opcode_ = 0;
    // Key-downs the probe saw and no question has taken yet: (server time, keycode).
    std::deque<std::pair<unsigned long, unsigned>> downs_;
};

}  // namespace quillet
