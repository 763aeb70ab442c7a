/*
 * Opens X connections as owning pointers, giving null and a message on failure, after a one-time
 * setup of Xlib's process-wide state.
 */
#include "platform/linux/x11_display.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <mutex>

namespace quillet::x11 {
namespace {

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

void install_error_handler_once() {
    static std::once_flag once;
    // XInitThreads has to come before the first XOpenDisplay, and the error handler is shared by
    // all connections, so one installation serves them all.
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(ignore_x_errors);
    });
}

}  // namespace

const char* const NO_X_SERVER_MESSAGE =
    "No X server found (DISPLAY is not set or cannot be opened). Quillet needs an X11 "
    "session or XWayland for global hotkeys and paste; on a Wayland-only session start it "
    "from an X11 session.";

void DisplayCloser::operator()(Display* d) const {
    if (d) XCloseDisplay(d);
}

DisplayPtr open_display(std::string* error, const char* name) {
    install_error_handler_once();
    const char* target = name ? name : std::getenv("DISPLAY");
    // An empty name fails here; only a null one falls back to DISPLAY.
    if (!target || !*target) {
        if (error) *error = NO_X_SERVER_MESSAGE;
        return nullptr;
    }
    Display* d = XOpenDisplay(target);
    if (!d) {
        if (error) *error = NO_X_SERVER_MESSAGE;
        return nullptr;
    }
    return DisplayPtr(d);
}

}  // namespace quillet::x11
