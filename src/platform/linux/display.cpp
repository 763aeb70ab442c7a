#include "platform/display.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>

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

bool is_wayland_session() {
    // The session's own word first: a WAYLAND_DISPLAY can be left over in the environment
    // of an X11 session (a systemd user manager's, say).
    const char* type = std::getenv("XDG_SESSION_TYPE");
    if (type && *type)
        return std::strcmp(type, "wayland") == 0;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return wayland && *wayland;
}

}  // namespace quillet::platform
