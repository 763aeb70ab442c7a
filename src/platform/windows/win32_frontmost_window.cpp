#include "platform/windows/win32_frontmost_window.h"

#include <windows.h>

#include <vector>

#include "platform/windows/wide_text.h"

namespace quillet::windows {

Win32FrontmostWindow::Win32FrontmostWindow() : window_(GetForegroundWindow()) {}

bool Win32FrontmostWindow::exists() {
    return window_ != nullptr;
}

std::string Win32FrontmostWindow::app_id() {
    DWORD pid = 0;
    GetWindowThreadProcessId(window_, &pid);
    if (pid == 0)
        return {};
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return {};
    std::vector<wchar_t> path(32768);
    DWORD size = static_cast<DWORD>(path.size());
    BOOL ok = QueryFullProcessImageNameW(process, 0, path.data(), &size);
    CloseHandle(process);
    if (!ok)
        return {};
    return remote_detect::executable_name(to_utf8(path.data(), size));
}

std::optional<std::string> Win32FrontmostWindow::title() {
    int length = GetWindowTextLengthW(window_);
    if (length <= 0)
        return std::string();
    std::vector<wchar_t> buffer(static_cast<std::size_t>(length) + 1);
    int copied = GetWindowTextW(window_, buffer.data(), length + 1);
    if (copied < 0)
        return std::nullopt;
    return to_utf8(buffer.data(), static_cast<std::size_t>(copied));
}

}  // namespace quillet::windows
