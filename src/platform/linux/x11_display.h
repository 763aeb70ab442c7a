#pragma once
// A private Xlib connection. Each X11 component opens its own so that no Xlib call ever
// crosses threads, and X protocol errors (a window that vanished between two requests) are
// reported to the caller instead of ending the process, as Xlib's default handler would.
#include <memory>
#include <string>

typedef struct _XDisplay Display;

namespace quillet::x11 {

struct DisplayCloser {
    void operator()(Display* d) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens $DISPLAY (or the given name); null with `error` set when there is no X server.
DisplayPtr open_display(std::string* error, const char* name = nullptr);

// The message shown when Quillet runs without an X server (for example a Wayland-only session).
extern const char* const NO_X_SERVER_MESSAGE;

}  // namespace quillet::x11
