#pragma once
// The focused top-level window on an EWMH desktop: _NET_ACTIVE_WINDOW on the root window,
// the process behind it (the X server's X-Resource answer, else the window's _NET_WM_PID;
// the name comes from /proc), its title and its WM_CLASS.
//
// Threading: one snapshot object per question; each opens nothing itself but uses the
// connection of the X11Desktop that made it, under that object's mutex.
#include <mutex>
#include <optional>
#include <string>

#include "core/delivery/paste.h"
#include "core/delivery/remote_detect.h"
#include "core/input/self_injection_guard.h"
#include "platform/linux/x11_display.h"

namespace quillet {

struct FocusedWindowInfo {
    bool exists = false;
    std::string process_name;            // from /proc/<pid>/comm; empty when unknown
    std::optional<std::string> title;    // _NET_WM_NAME, else WM_NAME
    std::string wm_instance, wm_class;   // WM_CLASS
};

// X11 queries about the desktop and synthetic key events, on one private connection.
//
// Threading: every member is safe from any thread (one mutex around the connection).
class X11Desktop final : public ChordSender {
public:
    // `guard`, when given, is told about every chord before it is sent, so our own key
    // capture can drop the chord's keys.
    explicit X11Desktop(SelfInjectionGuard* guard = nullptr);
    bool connected() const { return display_ != nullptr; }

    FocusedWindowInfo focused_window();
    // The paste chord that suits the focused window (by its WM_CLASS).
    PasteChord focused_paste_chord();

    // Waits on the calling thread until no key that would join the chord (Shift, Alt, AltGr,
    // Super) is held: at most 90 s, longer than a push-to-talk recording may last, then
    // PasteError.
    void wait_until_chord_safe() override;
    // The chord through XTest, keycodes resolved from the current layout, once no key that
    // would join it is held (checked again: one may have gone down since).
    void send(PasteChord chord) override;
    // One press and release, through XTest, of a key that means nothing in the layout in use
    // (announced to the guard like the chord), so that a hotkey held meanwhile is not a lone
    // modifier tap (tap_mask says why). Nothing is sent without XTest or without such a key.
    void mask_modifier_tap();

private:

    std::mutex mu_;
    x11::DisplayPtr display_;
    bool xtest_ = false;
    bool xres_ = false;  // the server names the process behind a window (X-Resource 1.2)
    SelfInjectionGuard* guard_;
};

// FrontmostWindow over a snapshot taken once, so the rules' questions see one window.
class X11FrontmostWindow final : public FrontmostWindow {
public:
    explicit X11FrontmostWindow(X11Desktop& desktop) : info_(desktop.focused_window()) {}
    bool exists() override { return info_.exists; }
    std::string app_id() override { return info_.process_name; }
    std::optional<std::string> title() override { return info_.title; }

private:
    FocusedWindowInfo info_;
};

}  // namespace quillet
