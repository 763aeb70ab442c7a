#pragma once
// Turns raw key-downs and key-ups into the three dispatch calls: hotkey pressed, hotkey
// released, and break-lock for any other key. This is the keyboard-hook model: a held set
// remembers which hotkeys are down so auto-repeat gives one press, and left and right
// modifiers are distinct keys. The Windows hook and the X11 key capture both feed it.
//
// Threading: on_key() is called on the capture thread, one event at a time. Press and
// release reach the callbacks under the listener's mutex, strictly in order; break-lock
// runs on a new short-lived thread so the capture thread never waits on it.
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/util/logging.h"

namespace quillet {

struct HotkeyCallbacks {
    std::function<void(unsigned code)> on_press;
    std::function<void(unsigned code)> on_release;
    std::function<void()> break_lock;  // may be empty
};

class HotkeyListener {
  public:
    // `names` maps every code the platform can report for a hotkey to its display name
    // ("right alt"); `code_label` is how codes are introduced in logs ("VK", "keycode").
    HotkeyListener(const std::set<unsigned>& hotkey_codes, std::map<unsigned, std::string> names,
                   HotkeyCallbacks callbacks, std::string code_label, logging::Logger log);

    // False when no hotkey has a name: nothing is listened for, the rest of the program runs.
    bool active() const { return !targets_.empty(); }
    const std::map<unsigned, std::string>& targets() const { return targets_; }

    // Logs the hotkeys listened for. The caller says so once its key capture is really
    // running, so that a capture that failed to start is never reported as active.
    void announce_active() const;

    void on_key(unsigned code, bool down);

    // Snapshot of the held hotkeys (the watchdog's missed-release test looks at key state).
    std::set<unsigned> held() const;
    // Forgets the held hotkeys, after the watchdog found a release that never arrived: the
    // next press is a press again, and a late release of the old one is ignored.
    void forget_held();

  private:
    std::map<unsigned, std::string> targets_;
    std::vector<std::string> listed_;  // target names in the order they were given
    HotkeyCallbacks callbacks_;
    std::string code_label_;
    logging::Logger log_;
    mutable std::mutex mu_;
    std::set<unsigned> held_;
};

// The names the Windows hook reports for the hotkey table's keys ("left ctrl", "f13", ...),
// keyed by hotkey name ("ctrl_l", "f13"); aliases map to their key's name.
const std::map<std::string, std::string>& hotkey_display_names();

}  // namespace quillet
