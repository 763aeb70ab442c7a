#pragma once
// Delivering text by way of the clipboard: put the text on the clipboard, send the paste
// shortcut, and put the previous text (on Linux, everything the clipboard held) back
// shortly afterwards. Text is never typed key by
// key. The sequences of the three systems live here; the members supply the clipboard and
// the synthetic key events through the ports below.
//
// Threading: paste runs on the thread that finished the work (dictation, replay, companion)
// and blocks it for a fraction of a second. Ports must be callable from that thread.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/input/self_injection_guard.h"
#include "core/util/clock.h"
#include "core/util/error.h"

namespace quillet {

class PasteError : public Error {
public:
    using Error::Error;
};

// Plain-text clipboard.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The current plain text; empty when the clipboard holds no text; nullopt when it
    // cannot be read.
    virtual std::optional<std::string> get_text() = 0;
    // Puts exactly this text on the clipboard; throws PasteError when it cannot.
    virtual void set_text(const std::string& text) = 0;
    // Waits until an application has read the text last set, at most `timeout` seconds.
    // True when a read was seen; members that cannot tell just wait and return false.
    virtual bool wait_until_read(double timeout) = 0;
};

// Everything a clipboard held: each format it offered (a MIME type) with its bytes, in the
// order offered. No formats means the clipboard was empty.
struct ClipboardContents {
    std::vector<std::pair<std::string, std::string>> formats;
    bool operator==(const ClipboardContents&) const = default;
};

// A clipboard that can also hand over everything it holds and take it back whole, so that
// delivering text does not cost the user the image or the formatting they had copied.
class FullClipboard : public Clipboard {
public:
    // Everything on the clipboard now; nullopt when it cannot be read.
    virtual std::optional<ClipboardContents> save_all() = 0;
    // Puts `contents` back, every format; no formats leaves the clipboard empty. Leaves the
    // clipboard as it is when something else was copied after the last set_text, since
    // that is newer than `contents`. Throws PasteError when it cannot.
    virtual void restore_all(const ClipboardContents& contents) = 0;
};

// Ctrl+V suits most applications and Ctrl+Shift+V most terminals. The xterm family and gvim
// paste only the PRIMARY selection from the keyboard, with Shift+Insert; Ctrl+V there sends
// a literal-next (xterm, gvim's insert mode) or starts Unicode entry (urxvt). Emacs takes
// Ctrl+V for scrolling and pastes CLIPBOARD with Shift+Insert (ShiftInsertClipboard).
enum class PasteChord { CtrlV, CtrlShiftV, ShiftInsert, ShiftInsertClipboard };

// Whether the chord presses Shift+Insert (whichever selection it pastes).
inline bool is_shift_insert(PasteChord chord) {
    return chord == PasteChord::ShiftInsert || chord == PasteChord::ShiftInsertClipboard;
}

// Sends a paste shortcut as one chord (modifier down, V down, V up, modifier up).
class ChordSender {
public:
    virtual ~ChordSender() = default;
    // Returns once a chord sent now would reach the application as that chord, with no key
    // the user holds joining it; PasteError when that does not happen in time. Called before
    // a paste decides anything, since it may wait. The default never waits.
    virtual void wait_until_chord_safe() {}
    virtual void send(PasteChord chord) = 0;
};

// The macOS key events, each posted from one HID-state event source.
class MacKeyPoster {
public:
    virtual ~MacKeyPoster() = default;
    virtual void post(int keycode, bool down, bool command_flag) = 0;
};

// The two macOS grants that synthetic key events need.
class MacPermissions {
public:
    virtual ~MacPermissions() = default;
    virtual bool accessibility() = 0;
    virtual bool input_monitoring() = 0;
};

namespace paste {

inline constexpr double SETTLE_BEFORE_SHORTCUT = 0.05;
inline constexpr double MAC_RESTORE_DELAY = 0.25;
inline constexpr double WINDOWS_RESTORE_DELAY = 0.15;
// How long the Linux sequence waits for the target to read the text before it puts the old
// contents back anyway. Most programs read within 25 ms and are restored at once; Java
// programs (JetBrains IDEs among them) ask 0.2-0.5 s after the shortcut, and given the fixed
// 0.15 s they pasted the user's old clipboard instead of the dictation. Only targets that
// never read (a menu that took the shortcut) wait the whole second.
inline constexpr double LINUX_READ_WAIT_LIMIT = 1.0;
inline constexpr int MAC_KEY_COMMAND = 55;
inline constexpr int MAC_KEY_V = 9;

// Save the clipboard text, put the new text, wait 0.05 s, send Ctrl+V, wait 0.15 s and put
// the saved text back (a failed restore is ignored).
void paste_windows(const std::string& text, bool restore_clipboard, Clipboard& clipboard,
                   ChordSender& keys, Clock& clock);

// The macOS sequence with the one-time paste-blocked warning.
class MacPaster {
public:
    using Notify = std::function<void(const std::string& title, const std::string& subtitle,
                                      const std::string& message)>;
    // `guard` (may be null, else outlives the paster) is told of the V events about to be
    // posted, so the event tap can drop them. The Command key travels as flags-changed
    // events, which never break a lock, so only the V needs announcing.
    MacPaster(Clipboard& clipboard, MacKeyPoster& keys, MacPermissions& permissions,
              Notify notify, Clock& clock, SelfInjectionGuard* guard = nullptr);
    void paste(const std::string& text, bool restore_clipboard);
    bool warning_fired() const { return warning_fired_; }

private:
    void warn_paste_blocked_once();
    Clipboard& clipboard_;
    MacKeyPoster& keys_;
    MacPermissions& permissions_;
    Notify notify_;
    Clock& clock_;
    SelfInjectionGuard* guard_;
    bool warning_fired_ = false;
};

// The Linux sequence: the Windows sequence, with three refinements. The old contents are
// saved and put back whole, in every format, not just as text; they go back as soon as the
// target application has read ours (the fixed wait is only the upper bound); and the chord
// suits the focused window (`chord_for_focus`, see chord_for_window). Unreadable old
// contents are put back as an empty clipboard. Returns the seconds waited before the
// restore (for measurements).
//
// For Shift+Insert the text also goes on the PRIMARY selection (`selection`), whose old
// contents are saved and put back the same way; the read awaited is then the read of the
// selection. A failure to set it is a PasteError, with the text left on the clipboard.
//
// `chord_for_focus` is asked right before the chord, after a last wait until the chord is
// safe: a key pressed during the save and the settle (the next dictation's hotkey) may
// hold the chord back while the user moves to another window, and the chord must suit the
// window it reaches. An answer that throws counts as Ctrl+V.
double paste_linux(const std::string& text, bool restore_clipboard,
                   const std::function<PasteChord()>& chord_for_focus, FullClipboard& clipboard,
                   FullClipboard& selection, ChordSender& keys, Clock& clock);

// One synthetic key event of a chord: a Windows virtual-key code, down or up.
struct KeyStroke {
    unsigned vk;
    bool down;
    bool operator==(const KeyStroke&) const = default;
};

// The chord as the Windows member sends it in one SendInput call: Ctrl (and Shift) down,
// V down, V up, then the modifiers up in reverse order, with no waits between them.
// Windows has no PRIMARY selection, so Shift+Insert is refused with a PasteError.
std::vector<KeyStroke> windows_chord_strokes(PasteChord chord);

// How long a paste waits for the user to let go of Shift, Alt, AltGr or Super before it
// gives up and leaves the text on the clipboard: longer than a push-to-talk recording may
// last, so that holding the hotkey for the next dictation never costs this one.
inline constexpr double MODIFIER_RELEASE_LIMIT = 90.0;

// Polls `modifier_held` every 10 ms until it answers false. A held modifier would join the
// paste chord: the user holding Right Alt for the next dictation while this one goes out
// would turn Ctrl+V into Ctrl+Alt+V (nothing, or another command), and the restore would
// then take the dictation off the clipboard as well. PasteError after `limit` seconds.
void wait_until_modifiers_released(const std::function<bool()>& modifier_held, Clock& clock,
                                   double limit = MODIFIER_RELEASE_LIMIT);

// The first step of a paste on Linux and Windows: waits until the chord is safe to send
// (ChordSender::wait_until_chord_safe), since which window has the focus and what the
// clipboard holds may change meanwhile and are decided afterwards. If the wait gives up, the
// text is put on the clipboard for the user to paste by hand and the PasteError goes on.
void wait_for_safe_chord(ChordSender& keys, Clipboard& clipboard, const std::string& text);

// After only the first `sent` strokes went out: the key-ups that bring back up every key
// those strokes left down, last pressed first. Without them a failed chord would leave Ctrl
// held for the user's next keys.
std::vector<KeyStroke> strokes_to_release(const std::vector<KeyStroke>& strokes,
                                          std::size_t sent);

// The chord for an X11 window by its WM_CLASS (instance and class, any case): Shift+Insert
// for the xterm family, Ctrl+Shift+V for other terminal emulators, Ctrl+V for the rest.
PasteChord chord_for_window(const std::string& wm_instance, const std::string& wm_class);

}  // namespace paste
}  // namespace quillet
