#pragma once
// A lone tap of Alt hands the keyboard to the focused window's menu bar (Firefox, Qt and KDE
// programs, most Windows programs), and a lone tap of Super or the Windows key opens the
// desktop's overview or Start menu. Holding a push-to-talk key and letting go is exactly such
// a tap: the paste that follows lands in the menu instead of the text field, and with the
// default Right Alt every other dictation was lost. So when an Alt or Super hotkey goes down,
// one key event that means nothing is sent while it is held, and the tap is no longer lone.
//
// Threading: the wrapped callback runs wherever the press callback runs (the key listener's
// thread); `send_mask` must be safe there and quick.
#include <functional>
#include <set>

#include "core/util/logging.h"
#include "core/util/os_kind.h"

namespace quillet::tap_mask {

// The hotkey codes among `hotkeys` whose lone tap means something to the desktop: Alt and
// Super (Windows) keys, in the system's own codes. None on macOS, whose Option and Command
// taps do nothing.
std::set<unsigned> codes_needing_mask(const std::set<unsigned>& hotkeys, OsKind os);

// A press callback that first sends the mask for those of `hotkeys` that need it
// (codes_needing_mask). A mask that fails is logged and the press goes on: a dictation
// matters more than the menu.
std::function<void(unsigned)> with_mask(std::function<void(unsigned)> on_press,
                                        const std::set<unsigned>& hotkeys, OsKind os,
                                        std::function<void()> send_mask, logging::Logger log);

}  // namespace quillet::tap_mask
