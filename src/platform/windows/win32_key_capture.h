#pragma once
// Global key capture on Windows: a low-level keyboard hook (WH_KEYBOARD_LL) that lets
// every event pass, on a thread of its own that runs the message loop the hook needs. Each
// key-down and key-up goes to the sink with its virtual-key code (left and right modifiers
// arrive as distinct codes); HotkeyListener turns them into the dispatch calls.
//
// Threading: start() returns once the hook is installed (or has failed); the sink is called
// on the hook thread and must return at once, since a stalled low-level hook delays every
// key press of the desktop. stop() or the destructor removes the hook and ends the thread.
#include <atomic>
#include <string>
#include <thread>

#include "core/input/self_injection_guard.h"
#include "platform/key_capture.h"

namespace quillet::windows {

class Win32KeyCapture final : public KeyCapture {
  public:
    // With a guard, our own injected paste chord (announced by SendInputChord) is dropped
    // instead of delivered, so it never breaks a locked recording; the guard must outlive us.
    explicit Win32KeyCapture(SelfInjectionGuard* guard = nullptr) : guard_(guard) {}
    ~Win32KeyCapture() override;
    Win32KeyCapture(const Win32KeyCapture&) = delete;
    Win32KeyCapture& operator=(const Win32KeyCapture&) = delete;

    bool start(Sink sink, std::string* error) override;
    void stop() override;

    // Called by the hook procedure on the hook thread; `injected` is the event's
    // LLKHF_INJECTED flag (synthetic input, ours or another program's).
    void deliver(unsigned vk, unsigned scan_code, bool down, bool injected);

  private:
    SelfInjectionGuard* guard_;
    Sink sink_;
    std::atomic<bool> running_{false};
    std::atomic<unsigned long> thread_id_{0};
    std::thread thread_;
};

// GetAsyncKeyState: the key's physical state at this moment.
class Win32KeyboardState final : public KeyboardState {
  public:
    bool is_down(unsigned code, bool* known) override;
};

}  // namespace quillet::windows
