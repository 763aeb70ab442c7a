#pragma once
// Whether a graphical display can be reached, so start-up can choose a GUI event loop (tray,
// dialogs) or a plain one. Threading: call from the main thread before the UI starts.
#include <string>

namespace quillet::platform {

// The display's name (such as ":0") when one answers, otherwise empty.
std::string reachable_display();

// True when the desktop session is a Wayland one, so that an X display, if any, is XWayland:
// X11 programs see our hotkeys and paste keys there, Wayland programs do not.
bool is_wayland_session();

}  // namespace quillet::platform
