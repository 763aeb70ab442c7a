#pragma once
// Key capture on X11 through XInput2 raw key events on the root window. Raw events reach
// us whatever window has the focus and without any grab, so the hotkey still reaches the
// focused application exactly as it would without Quillet, and AltGr typing is unharmed.
//
// X keycodes are turned into Linux input event codes (X keycode - 8 under the evdev and
// libinput drivers). Keys whose keysym the layout moved elsewhere (a Right Alt remapped to
// another keycode) are resolved through their keysym too, afresh on every mapping change.
//
// A key-down made while another client holds the keyboard grabbed (a screen locker, an open
// menu) is dropped, so a hotkey at a locked screen records nothing and a password typed
// there breaks no locked recording; releases always pass (X11GrabProbe says why and how).
// Remote-desktop and virtual-machine viewers grab the keyboard whenever they have the
// focus; with one focused, a grab is taken for its own and keys pass.
//
// Our own paste shortcut, sent through XTest, comes back as raw events too. Events the
// SelfInjectionGuard expects are dropped, but only when they come from an XTest device:
// physical keys always pass, and XTest keys of other programs pass unless they are exactly
// the keys our chord is sending at that moment.
//
// Threading: one thread of its own with its own X connection, which reads the events and
// tells our own keys apart the moment they arrive; the sink runs on a KeyEventRelay's
// thread, so a handler that waits (a press reopening the microphone) delays neither the
// reading nor that judgement. stop() or the destructor ends both.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/input/key_event_relay.h"
#include "core/input/self_injection_guard.h"

#include "core/util/logging.h"
#include "platform/key_capture.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_grab_probe.h"

namespace quillet {

class X11KeyCapture final : public KeyCapture {
public:
    // Asked, on the capture thread, when a key-down came under another client's grab:
    // whether the focused program is one that grabs the keyboard while focused (a
    // remote-desktop or virtual-machine viewer), so that the grab is its own and the key
    // counts. It must be thread-safe and quick.
    using GrabIsTheFocusedPrograms = std::function<bool()>;

    explicit X11KeyCapture(SelfInjectionGuard* guard = nullptr,
                           GrabIsTheFocusedPrograms grab_is_focused_programs = {});
    ~X11KeyCapture() override;

    bool start(Sink sink, std::string* error) override;
    void stop() override;

    // X keycode -> input event code under the current keyboard mapping.
    unsigned to_event_code(unsigned x_keycode) const;

private:
    void run();
    void resolve_keymap();
    void find_xtest_devices();
    // True when the event is our own injected key and must not reach the sink.
    bool is_own_injection(int source_device, unsigned keycode, bool down);
    // True when the key-down was made under another client's keyboard grab.
    bool pressed_under_grab(unsigned long server_time, unsigned keycode);

    logging::Logger log_;
    x11::DisplayPtr display_;
    std::unique_ptr<KeyEventRelay> relay_;  // set while running
    int xi_opcode_ = 0;
    int wake_pipe_[2] = {-1, -1};
    std::atomic<bool> running_{false};
    std::thread thread_;
    mutable std::mutex map_mu_;
    std::map<unsigned, unsigned> remapped_;  // X keycode -> event code, where keysyms moved
    SelfInjectionGuard* guard_;
    std::set<int> xtest_devices_;  // capture thread only (after start)
    std::unique_ptr<X11GrabProbe> grab_probe_;  // null: no probe, every key passes
    bool ignoring_under_grab_ = false;           // capture thread only
    GrabIsTheFocusedPrograms grab_is_focused_programs_;
};

// XQueryKeymap on a connection of its own. Given the running capture (which must outlive
// this object), a code is looked up through the capture's current table, so that a key the
// layout moved (Control_L on the Caps Lock key) is "down" here exactly when the capture
// delivered it as pressed; otherwise through the standard keycode.
class X11KeyboardState final : public KeyboardState {
public:
    explicit X11KeyboardState(const X11KeyCapture* layout = nullptr);
    bool is_down(unsigned code, bool* known) override;

private:
    const X11KeyCapture* layout_;
    std::mutex mu_;
    x11::DisplayPtr display_;
};

}  // namespace quillet
