#include "platform/windows/win32_key_capture.h"

#include <windows.h>

#include <future>

#include "core/input/windows_keys.h"
#include "core/util/logging.h"

namespace quillet::windows {
namespace {

// The low-level hook procedure has no user-data argument; it always runs on the thread
// that installed the hook, so that thread's own pointer says where events go.
thread_local Win32KeyCapture* t_capture = nullptr;

LRESULT CALLBACK keyboard_hook(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HC_ACTION && t_capture) {
        if (auto down = windows_keys::key_direction(static_cast<unsigned>(wparam))) {
            const auto* info = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
            t_capture->deliver(static_cast<unsigned>(info->vkCode),
                               static_cast<unsigned>(info->scanCode), *down,
                               (info->flags & LLKHF_INJECTED) != 0);
        }
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

}  // namespace

Win32KeyCapture::~Win32KeyCapture() {
    stop();
}

bool Win32KeyCapture::start(Sink sink, std::string* error) {
    if (running_)
        return true;
    relay_ = std::make_unique<KeyEventRelay>(std::move(sink), "key-relay",
                                             logging::get("hotkey_win"));
    std::promise<std::string> installed;
    std::future<std::string> outcome = installed.get_future();
    thread_ = std::thread([this, installed = std::move(installed)]() mutable {
        t_capture = this;
        MSG msg;
        // Creates this thread's message queue before anyone can post WM_QUIT to it.
        PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        thread_id_ = GetCurrentThreadId();
        HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook, GetModuleHandleW(nullptr), 0);
        if (!hook) {
            installed.set_value("Could not install the global keyboard hook (Windows error " +
                                std::to_string(GetLastError()) + "); hotkeys will not work.");
            t_capture = nullptr;
            return;
        }
        installed.set_value({});
        while (GetMessageW(&msg, nullptr, 0, 0) > 0)
            DispatchMessageW(&msg);
        UnhookWindowsHookEx(hook);
        t_capture = nullptr;
    });
    std::string failure = outcome.get();
    if (!failure.empty()) {
        thread_.join();
        relay_.reset();
        if (error)
            *error = failure;
        return false;
    }
    running_ = true;
    return true;
}

void Win32KeyCapture::stop() {
    if (!running_.exchange(false))
        return;
    PostThreadMessageW(static_cast<DWORD>(thread_id_.load()), WM_QUIT, 0, 0);
    if (thread_.joinable())
        thread_.join();
    relay_.reset();
}

void Win32KeyCapture::deliver(unsigned vk, unsigned scan_code, bool down, bool injected) {
    if (windows_keys::reaches_listener(vk, scan_code, down, injected, guard_))
        relay_->push(vk, down);
}

bool Win32KeyboardState::is_down(unsigned code, bool* known) {
    if (known)
        *known = true;
    return windows_keys::async_state_down(GetAsyncKeyState(static_cast<int>(code)));
}

}  // namespace quillet::windows
