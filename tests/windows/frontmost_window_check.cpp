// The Windows foreground-window member and the remote-desktop rules on it, run under Wine
// with a private X server by scripts/check-windows-members --run. Copies of this program
// under the names of real clients (mstsc.exe, AnyDesk.exe, chrome.exe …) put a titled
// window in front; the member must report that process's executable name and the title,
// and the rules must decide from them. Also: the window is the one in front when the
// member was made, and a window whose program has ended since answers "no".
//
// needs: display
// sources: src/platform/windows/win32_frontmost_window.cpp src/core/delivery/remote_detect.cpp src/core/util/text.cpp src/core/util/utf16.cpp
#include <windows.h>

#include <cstdlib>
#include <string>

#include "core/delivery/remote_detect.h"
#include "platform/windows/win32_frontmost_window.h"
#include "windows/check.h"

namespace fs = std::filesystem;
using quillet::remote_detect::is_remote_desktop_focused_windows;
using quillet::windows::Win32FrontmostWindow;
using namespace quillet::windows_check;

namespace {

struct Client {
    const wchar_t* executable;
    const wchar_t* title;
    const char* title_utf8;
    bool remote;
};

// Shared by the parent and its children: a child is told only its row.
const Client CLIENTS[] = {
    {L"mstsc.exe", L"office-pc - Remote Desktop Connection", "office-pc - Remote Desktop Connection", true},
    // Executable names compare without regard to letter case.
    {L"AnyDesk.exe", L"AnyDesk", "AnyDesk", true},
    {L"chrome.exe", L"Work laptop - Chrome Remote Desktop - Google Chrome",
     "Work laptop - Chrome Remote Desktop - Google Chrome", true},
    {L"chrome.exe", L"Nachrichten \u2013 Google Chrome", "Nachrichten \xE2\x80\x93 Google Chrome", false},
    // The title rule is for browsers only.
    {L"notepad.exe", L"chrome remote desktop.txt - Notepad", "chrome remote desktop.txt - Notepad", false},
    {L"notepad.exe", L"", "", false},
};

// A visible top-level window with `title`, brought to the front.
HWND front_window(const wchar_t* title) {
    HWND window = ::CreateWindowExW(0, L"STATIC", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10,
                                    300, 200, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    ::SetForegroundWindow(window);
    return window;
}

void pump_until(HANDLE event, DWORD timeout_ms) {
    DWORD until = ::GetTickCount() + timeout_ms;
    for (;;) {
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            ::DispatchMessageW(&message);
        DWORD now = ::GetTickCount();
        if (static_cast<LONG>(until - now) <= 0)
            return;
        if (::MsgWaitForMultipleObjects(1, &event, FALSE, until - now, QS_ALLINPUT) == WAIT_OBJECT_0)
            return;
    }
}

// The child: its row's window in front, until the parent says stop.
int child(int row, const char* ready_name, const char* stop_name) {
    HANDLE ready = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, ready_name);
    HANDLE stop = ::OpenEventA(SYNCHRONIZE, FALSE, stop_name);
    if (!ready || !stop)
        return 2;
    HWND window = front_window(CLIENTS[row].title);
    if (!window)
        return 3;
    ::SetEvent(ready);
    pump_until(stop, 60000);
    ::DestroyWindow(window);
    return 0;
}

// A copy of this program, under a client's name, with its window in front.
class ClientRunning {
  public:
    ClientRunning(const fs::path& dir, int row) {
        static int serial = 0;
        std::string suffix = std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(serial++);
        std::string ready_name = "quillet-check-ready-" + suffix;
        std::string stop_name = "quillet-check-stop-" + suffix;
        ready_ = ::CreateEventA(nullptr, TRUE, FALSE, ready_name.c_str());
        stop_ = ::CreateEventA(nullptr, TRUE, FALSE, stop_name.c_str());
        wchar_t self[MAX_PATH];
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        fs::path folder = dir / std::to_string(row);
        fs::create_directories(folder);
        fs::path copy = folder / CLIENTS[row].executable;
        ::CopyFileW(self, copy.c_str(), FALSE);
        std::string args = " --child " + std::to_string(row) + " " + ready_name + " " + stop_name;
        std::wstring command = L"\"" + copy.wstring() + L"\"" + std::wstring(args.begin(), args.end());
        STARTUPINFOW start{};
        start.cb = sizeof start;
        started_ = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                    nullptr, &start, &process_) != 0;
        HANDLE waits[2] = {ready_, process_.hProcess};
        ready_seen_ = started_ && ::WaitForMultipleObjects(2, waits, FALSE, 30000) == WAIT_OBJECT_0;
    }
    ~ClientRunning() {
        end();
        ::CloseHandle(ready_);
        ::CloseHandle(stop_);
    }
    bool in_front() const { return ready_seen_; }
    // Closes the window and waits for the program to end; one that hangs is ended.
    void end() {
        if (!started_)
            return;
        ::SetEvent(stop_);
        if (::WaitForSingleObject(process_.hProcess, 30000) != WAIT_OBJECT_0)
            ::TerminateProcess(process_.hProcess, 1);
        ::CloseHandle(process_.hThread);
        ::CloseHandle(process_.hProcess);
        started_ = false;
    }

  private:
    HANDLE ready_ = nullptr;
    HANDLE stop_ = nullptr;
    PROCESS_INFORMATION process_{};
    bool started_ = false;
    bool ready_seen_ = false;
};

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
    return s;
}

void each_client_in_front(const fs::path& dir) {
    for (int row = 0; row < static_cast<int>(std::size(CLIENTS)); ++row) {
        const Client& client = CLIENTS[row];
        ClientRunning running(dir, row);
        CHECK(running.in_front());
        Win32FrontmostWindow window;
        CHECK(window.exists());
        std::wstring wide(client.executable);
        CHECK_EQ(window.app_id(), std::string(wide.begin(), wide.end()));
        std::optional<std::string> title = window.title();
        CHECK(title.has_value());
        CHECK_EQ(title.value_or("(none)"), std::string(client.title_utf8));
        Win32FrontmostWindow asked_again;
        bool remote = is_remote_desktop_focused_windows(asked_again);
        check(remote == client.remote, "remote decision", __LINE__,
              std::string(client.title_utf8) + (remote ? " -> remote" : " -> local"));
    }
}

void own_window_in_front(const fs::path&) {
    HWND own = front_window(L"Entwurf \u2013 Notizen");
    CHECK(own != nullptr);
    Win32FrontmostWindow window;
    CHECK(window.exists());
    CHECK_EQ(lower(window.app_id()), std::string("frontmost_window_check.exe"));
    CHECK_EQ(window.title().value_or("(none)"), std::string("Entwurf \xE2\x80\x93 Notizen"));
    CHECK(!is_remote_desktop_focused_windows(window));
    ::DestroyWindow(own);
}

// The member answers about the window that was in front when it was made, even once
// another window has taken the front.
void window_taken_when_made(const fs::path& dir) {
    ClientRunning client(dir, 0);
    CHECK(client.in_front());
    Win32FrontmostWindow window;
    HWND own = front_window(L"Quillet check");
    CHECK(::GetForegroundWindow() == own);
    CHECK_EQ(window.app_id(), std::string("mstsc.exe"));
    CHECK(is_remote_desktop_focused_windows(window));
    ::DestroyWindow(own);
}

// The client closes between the member being made and the rules asking: no name, so "no".
void client_gone_before_asked(const fs::path& dir) {
    ClientRunning client(dir, 0);
    CHECK(client.in_front());
    Win32FrontmostWindow window;
    client.end();
    CHECK_EQ(window.app_id(), std::string());
    CHECK(!is_remote_desktop_focused_windows(window));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child")
        return child(std::atoi(argv[2]), argv[3], argv[4]);
    return run_parts({
        {"each client in front", each_client_in_front},
        {"own window in front", own_window_in_front},
        {"window taken when made", window_taken_when_made},
        {"client gone before asked", client_gone_before_asked},
    });
}
