#include "platform/linux/x11_grab_probe.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <cstdint>

namespace quillet {
namespace {

// The probe may read far ahead of the capture (a burst of typed-in keys, a capture thread
// held up), so the bound only guards against a capture that stopped asking; what was never
// asked about (our own paste keys) is trimmed by time instead.
constexpr size_t MAX_UNCLAIMED = 4096;

// Whether server time `a` is before `b`; the millisecond clock wraps after 49.7 days.
bool earlier(unsigned long a, unsigned long b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)) < 0;
}

}  // namespace

bool X11GrabProbe::open(std::string* error) {
    display_ = x11::open_display(error);
    if (!display_) return false;
    Display* d = display_.get();
    int event = 0, err = 0;
    // 2.0 exactly: the version the server holds raw events back from during a grab.
    int major = 2, minor = 0;
    if (!XQueryExtension(d, "XInputExtension", &xi_opcode_, &event, &err) ||
        XIQueryVersion(d, &major, &minor) != Success || major != 2 || minor != 0) {
        if (error) *error = "the X server does not speak XInput 2.0";
        display_.reset();
        return false;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    XSync(d, False);
    return true;
}

void X11GrabProbe::read_pending() {
    Display* d = display_.get();
    while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_ ||
            !XGetEventData(d, &ev.xcookie))
            continue;
        if (ev.xcookie.evtype == XI_RawKeyPress) {
            auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
            downs_.emplace_back(raw->time, static_cast<unsigned>(raw->detail));
            if (downs_.size() > MAX_UNCLAIMED) downs_.pop_front();
        }
        XFreeEventData(d, &ev.xcookie);
    }
}

bool X11GrabProbe::take(unsigned long server_time, unsigned keycode) {
    auto it = std::find(downs_.begin(), downs_.end(), std::make_pair(server_time, keycode));
    if (it == downs_.end()) return false;
    // What came before it was never asked about (our own keys): it is of no further use.
    downs_.erase(downs_.begin(), it + 1);
    return true;
}

bool X11GrabProbe::seen_outside_grab(unsigned long server_time, unsigned keycode) {
    if (!display_) return true;
    read_pending();
    if (take(server_time, keycode)) return true;
    // The server writes an event to every listener before it moves on, so after one round
    // trip the probe holds every key-down it will ever get up to this one.
    XSync(display_.get(), False);
    read_pending();
    if (take(server_time, keycode)) return true;
    // Held back by a grab. Key-downs before it can no longer be asked about.
    while (!downs_.empty() && earlier(downs_.front().first, server_time)) downs_.pop_front();
    return false;
}

}  // namespace quillet
