#include "core/delivery/paste.h"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "core/util/logging.h"
#include "core/util/text.h"

namespace quillet::paste {
namespace {

// After the application asked for our text it may ask again for another format; a short
// settle keeps the restore from racing that second read.
constexpr double READ_SETTLE = 0.02;

// What `clipboard` holds, to put back after the paste; empty when it cannot be read.
ClipboardContents saved_contents(FullClipboard& clipboard, const char* name) {
    try {
        return clipboard.save_all().value_or(ClipboardContents{});
    } catch (const std::exception& e) {
        logging::get("paste")->warn("Could not read the {} to restore it: {}", name, e.what());
        return {};
    }
}

void restore_contents(FullClipboard& clipboard, const ClipboardContents& saved,
                      const char* name) {
    try {
        clipboard.restore_all(saved);
    } catch (const std::exception& e) {
        logging::get("paste")->warn("Could not restore the {}: {}", name, e.what());
    }
}

std::string saved_text(Clipboard& clipboard) {
    try {
        return clipboard.get_text().value_or(std::string());
    } catch (...) {
        return {};
    }
}

}  // namespace

std::vector<KeyStroke> windows_chord_strokes(PasteChord chord) {
    // Left Ctrl and left Shift by name rather than the generic Ctrl and Shift: key capture
    // recognises our own chord by the codes it announced, and the keyboard hook reports
    // physical keys with sided codes, so with sided codes sent the two always agree. A
    // missed match lets our Ctrl break a locked recording (or, as the hotkey, start one).
    // (Not the system's VK_ names: those are macros wherever <windows.h> is included.)
    constexpr unsigned LEFT_CONTROL = 0xA2, LEFT_SHIFT = 0xA0, V_KEY = 0x56;
    if (is_shift_insert(chord))
        throw PasteError("Shift+Insert is a chord for X11 programs only");
    if (chord == PasteChord::CtrlShiftV) {
        return {{LEFT_CONTROL, true}, {LEFT_SHIFT, true}, {V_KEY, true},
                {V_KEY, false},       {LEFT_SHIFT, false}, {LEFT_CONTROL, false}};
    }
    return {{LEFT_CONTROL, true}, {V_KEY, true}, {V_KEY, false}, {LEFT_CONTROL, false}};
}

void wait_until_modifiers_released(const std::function<bool()>& modifier_held, Clock& clock,
                                   double limit) {
    constexpr double POLL = 0.01;
    const double deadline = clock.monotonic() + limit;
    bool told = false;
    while (modifier_held()) {
        if (!told) {
            logging::get("paste")->info("A modifier key is held \u2014 pasting once it is released");
            told = true;
        }
        if (clock.monotonic() >= deadline) {
            throw PasteError(fmt::format(
                "A modifier key (Shift, Alt, AltGr or Super) was held for {:.0f} s, so the paste "
                "shortcut was not sent; the dictated text is on the clipboard to paste by hand",
                limit));
        }
        clock.sleep_for(POLL);
    }
}

void wait_for_safe_chord(ChordSender& keys, Clipboard& clipboard, const std::string& text) {
    try {
        keys.wait_until_chord_safe();
    } catch (const PasteError&) {
        clipboard.set_text(text);
        throw;
    }
}

std::vector<KeyStroke> strokes_to_release(const std::vector<KeyStroke>& strokes,
                                          std::size_t sent) {
    std::vector<unsigned> down;
    for (std::size_t i = 0; i < sent && i < strokes.size(); ++i) {
        if (strokes[i].down) {
            down.push_back(strokes[i].vk);
        } else {
            std::erase(down, strokes[i].vk);
        }
    }
    std::vector<KeyStroke> ups;
    for (auto it = down.rbegin(); it != down.rend(); ++it) ups.push_back({*it, false});
    return ups;
}

void paste_windows(const std::string& text, bool restore_clipboard, Clipboard& clipboard,
                   ChordSender& keys, Clock& clock) {
    std::string saved = restore_clipboard ? saved_text(clipboard) : std::string();
    clipboard.set_text(text);
    clock.sleep_for(SETTLE_BEFORE_SHORTCUT);
    keys.send(PasteChord::CtrlV);
    if (!restore_clipboard) return;
    clock.sleep_for(WINDOWS_RESTORE_DELAY);
    try {
        clipboard.set_text(saved);
    } catch (...) {
        // The dictated text is already delivered; a failed restore is not worth an error.
    }
}

MacPaster::MacPaster(Clipboard& clipboard, MacKeyPoster& keys, MacPermissions& permissions,
                     Notify notify, Clock& clock, SelfInjectionGuard* guard)
    : clipboard_(clipboard), keys_(keys), permissions_(permissions), notify_(std::move(notify)),
      clock_(clock), guard_(guard) {}

void MacPaster::paste(const std::string& text, bool restore_clipboard) {
    std::string saved = restore_clipboard ? saved_text(clipboard_) : std::string();
    clipboard_.set_text(text);
    clock_.sleep_for(SETTLE_BEFORE_SHORTCUT);
    warn_paste_blocked_once();
    {
        SelfInjectionGuard::Window ours(guard_, {{MAC_KEY_V, true}, {MAC_KEY_V, false}});
        // Explicit Command down and up around the V, so remote-desktop clients that track
        // modifiers themselves see a clean Cmd+V rather than a stray "v".
        bool command_down = false, v_down = false;
        try {
            keys_.post(MAC_KEY_COMMAND, true, true);
            command_down = true;
            clock_.sleep_for(0.01);
            keys_.post(MAC_KEY_V, true, true);
            v_down = true;
            clock_.sleep_for(0.02);
            keys_.post(MAC_KEY_V, false, true);
            v_down = false;
            clock_.sleep_for(0.01);
            keys_.post(MAC_KEY_COMMAND, false, false);
        } catch (...) {
            // Whatever went down comes up again, or Command would stay held (in the remote
            // desktop client's idea of the keyboard at least) for the user's next keys.
            try {
                if (v_down) keys_.post(MAC_KEY_V, false, true);
                if (command_down) keys_.post(MAC_KEY_COMMAND, false, false);
            } catch (...) {
            }
            throw;
        }
    }
    if (!restore_clipboard) return;
    clock_.sleep_for(MAC_RESTORE_DELAY);
    clipboard_.set_text(saved);
}

void MacPaster::warn_paste_blocked_once() {
    if (warning_fired_) return;
    bool ax = permissions_.accessibility();
    bool im = permissions_.input_monitoring();
    if (ax && im) return;
    warning_fired_ = true;
    std::vector<std::string> missing;
    if (!ax) missing.push_back("Accessibility");
    if (!im) missing.push_back("Input Monitoring");
    auto log = logging::get("paste");
    log->error("Paste blocked: {} permission denied at runtime (stale TCC entry?)",
               text::join(missing, " + "));
    try {
        if (notify_) {
            notify_("Quillet auto-paste blocked", "Missing: " + text::join(missing, ", "),
                    "Text is on your clipboard \u2014 press Cmd+V. Click the \u26a0 in the "
                    "Quillet tray menu to fix permissions.");
        }
    } catch (const std::exception& e) {
        log->warn("Could not show paste-blocked notification: {}", e.what());
    }
}

double paste_linux(const std::string& text, bool restore_clipboard,
                   const std::function<PasteChord()>& chord_for_focus, FullClipboard& clipboard,
                   FullClipboard& selection, ChordSender& keys, Clock& clock) {
    ClipboardContents saved;
    if (restore_clipboard) saved = saved_contents(clipboard, "clipboard");
    clipboard.set_text(text);
    clock.sleep_for(SETTLE_BEFORE_SHORTCUT);
    keys.wait_until_chord_safe();
    PasteChord chord = PasteChord::CtrlV;
    try {
        if (chord_for_focus) chord = chord_for_focus();
    } catch (const std::exception& e) {
        logging::get("paste")->warn("Could not tell which paste shortcut the focused window "
                                    "takes: {}",
                                    e.what());
    }
    const bool uses_selection = chord == PasteChord::ShiftInsert;
    ClipboardContents saved_selection;
    if (uses_selection) {
        if (restore_clipboard) saved_selection = saved_contents(selection, "selection");
        // Taking the selection is a request the server has handled before we return, so the
        // terminal's request after the chord reaches us; no settle is needed here.
        selection.set_text(text);
    }
    keys.send(chord);
    if (!restore_clipboard) return 0.0;
    FullClipboard& read_from = uses_selection ? selection : clipboard;
    double start = clock.monotonic();
    if (read_from.wait_until_read(LINUX_READ_WAIT_LIMIT)) {
        clock.sleep_for(READ_SETTLE);
    } else {
        // Said so, since the paste is otherwise logged as done: the text may have gone into a
        // menu, or a busy program may read only once the old contents are back.
        logging::get("paste")->warn(
            "The focused window did not read the text within {:.2f} s; it may not have been "
            "pasted (it is in Recent Dictations)",
            LINUX_READ_WAIT_LIMIT);
    }
    double waited = clock.monotonic() - start;
    if (uses_selection) restore_contents(selection, saved_selection, "selection");
    restore_contents(clipboard, saved, "clipboard");
    return waited;
}

PasteChord chord_for_window(const std::string& wm_instance, const std::string& wm_class) {
    static const std::set<std::string> selection_terminals = {"xterm", "uxterm", "urxvt",
                                                              "rxvt", "gvim"};
    static const std::set<std::string> clipboard_shift_insert = {"emacs"};
    static const std::set<std::string> terminals = {
        "gnome-terminal", "gnome-terminal-server", "konsole",  "xfce4-terminal",
        "terminator",     "tilix",                 "alacritty", "kitty",
        "st",             "st-256color",           "terminology", "lxterminal",
        "mate-terminal",  "qterminal",             "sakura",    "guake",
        "tilda",          "wezterm",               "wezterm-gui", "foot",
        "org.wezfurlong.wezterm", "com.raggesilver.blackbox", "kgx", "ptyxis",
        "deepin-terminal", "cool-retro-term",      "yakuake",   "eterm",
        "org.gnome.console", "org.gnome.ptyxis",   "io.elementary.terminal",
        "contour",        "ghostty",               "com.mitchellh.ghostty", "rio",
        "hyper",          "tabby",                 "warp",      "termite",
    };
    const std::string names[] = {text::to_lower_ascii(wm_instance),
                                 text::to_lower_ascii(wm_class)};
    for (const auto& name : names) {
        if (selection_terminals.count(name)) return PasteChord::ShiftInsert;
        if (clipboard_shift_insert.count(name)) return PasteChord::ShiftInsertClipboard;
    }
    for (const auto& name : names) {
        if (terminals.count(name)) return PasteChord::CtrlShiftV;
    }
    return PasteChord::CtrlV;
}

}  // namespace quillet::paste
