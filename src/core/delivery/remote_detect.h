#pragma once
// Is the focused application a remote-desktop client? Then the dictated text goes to the
// remote receiver (or is pasted without restoring the clipboard, since such clients offer a
// clipboard picker on a second clipboard change).
//
// The decision rules live here for all three systems; each system's member only answers
// questions about its frontmost window through a FrontmostWindow port. Questions are asked
// lazily and in order, because some answers cost a system call (the window title) and the
// rules only ask for them when needed. Any failure answers "no": the text is then pasted.
//
// Threading: stateless; safe from any thread (members document their own).
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quillet {

class FrontmostWindow {
public:
    virtual ~FrontmostWindow() = default;
    // False when no application or window has the focus.
    virtual bool exists() = 0;
    // macOS: the bundle identifier; Windows: the process's executable file name;
    // Linux: the process name of the window's _NET_WM_PID. Empty when unknown.
    virtual std::string app_id() = 0;
    // The focused window's title; nullopt when it cannot be read.
    virtual std::optional<std::string> title() = 0;
};

namespace remote_detect {

const std::set<std::string>& MAC_REMOTE_BUNDLES();
const std::set<std::string>& MAC_BROWSER_BUNDLES();
const std::set<std::string>& WINDOWS_REMOTE_EXES();
const std::set<std::string>& WINDOWS_BROWSER_EXES();
// Linux process names (as in /proc/<pid>/comm, lower-cased) of remote-desktop clients.
const std::set<std::string>& LINUX_REMOTE_PROCESSES();
const std::set<std::string>& LINUX_BROWSER_PROCESSES();
inline constexpr const char* TITLE_KEYWORD = "chrome remote desktop";

// The file name of a Windows process image path (C:\Program Files\AnyDesk\AnyDesk.exe
// -> "AnyDesk.exe"); either slash separates, and a bare name is returned as it is.
std::string executable_name(std::string_view image_path);

bool is_remote_desktop_focused_mac(FrontmostWindow& window);
bool is_remote_desktop_focused_windows(FrontmostWindow& window);
bool is_remote_desktop_focused_linux(FrontmostWindow& window);

// Linux process names of virtual-machine viewers, which hold the keyboard grabbed while they
// have the focus, as remote-desktop clients do.
const std::set<std::string>& LINUX_VM_VIEWER_PROCESSES();
// Whether the focused program is one that grabs the keyboard while it has the focus (a
// remote-desktop client or a virtual-machine viewer): a grab seen then is its own, not a
// lock screen's, and the hotkey must still work in it.
bool captures_keyboard_linux(FrontmostWindow& window);

}  // namespace remote_detect
}  // namespace quillet
