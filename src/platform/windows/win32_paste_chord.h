#pragma once
// The paste chord on Windows: Ctrl+V (or Ctrl+Shift+V) sent with SendInput.
//
// Threading: send and wait_until_chord_safe may be called from any thread; one paste at a
// time (the platform main wraps the paster in OnePasteAtATime).
#include "core/delivery/paste.h"
#include "core/input/self_injection_guard.h"

namespace quillet::windows {

// Ctrl+V (or Ctrl+Shift+V) as one SendInput call, with scan codes, which remote-desktop
// clients forward instead of virtual-key codes.
// With a guard, the chord's key events are announced before they are sent, so our own key
// capture drops them (the guard must outlive this object).
class SendInputChord final : public ChordSender {
  public:
    explicit SendInputChord(SelfInjectionGuard* guard = nullptr) : guard_(guard) {}
    // Until no Shift, Alt or Windows key is down (GetAsyncKeyState); SendInput would merge
    // a held one into the chord.
    void wait_until_chord_safe() override;
    void send(PasteChord chord) override;
    // One press and release of VK 0xE8, which no layout assigns (announced to the guard like
    // the chord), so that an Alt or Windows hotkey held meanwhile is not a lone tap that
    // opens the focused program's menu or the Start menu (tap_mask says why).
    void mask_modifier_tap();

  private:
    SelfInjectionGuard* guard_;
};

}  // namespace quillet::windows
