#include "platform/display.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace quillet::platform {

std::string reachable_display() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name)
        return {};
    // Connecting is the only reliable test: a stale DISPLAY (server gone) would otherwise
    // make the GUI toolkit abort the process.
    Display* display = XOpenDisplay(name);
    if (!display)
        return {};
    XCloseDisplay(display);
    return name;
}

}  // namespace quillet::platform
