#pragma once
// Global key capture on Windows: a low-level keyboard hook (WH_KEYBOARD_LL) that lets
// every event pass, on a thread of its own that runs the message loop the hook needs. Each
// key-down and key-up goes to the sink with its virtual-key code (left and right modifiers
// arrive as distinct codes); HotkeyListener turns them into the dispatch calls.
//
// Threading: start() returns once the hook is installed (or has failed). The hook procedure
// only filters and queues; the sink runs on a relay thread of ours, one event at a time in
// the order the hook saw them, and may take its time (a press may reopen the microphone):
// a stalled low-level hook would delay every key press of the desktop, and Windows removes
// one that stalls past LowLevelHooksTimeout. stop() or the destructor removes the hook,
// then ends both threads.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/input/key_event_relay.h"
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
    std::unique_ptr<KeyEventRelay> relay_;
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
