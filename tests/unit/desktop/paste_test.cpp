#include <gtest/gtest.h>

#include <stdexcept>

#include "app/dictation_adapters.h"
#include "core/delivery/paste.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace quillet {
namespace {

// One shared journal so the order of clipboard writes, key events and waits is checked.
struct Journal {
    std::vector<std::string> events;
};

struct FakeClock : testing::FakeClock {
    Journal* j = nullptr;
    void sleep_for(double s) override {
        j->events.push_back("wait " + std::to_string(static_cast<int>(s * 1000 + 0.5)));
        testing::FakeClock::sleep_for(s);
    }
};

// Text for the Windows and macOS sequences; every format for the Linux one.
struct FakeClipboard : FullClipboard {
    Journal* j = nullptr;
    std::string label;  // before each journal entry: which selection it was
    std::optional<std::string> content = std::string("before");
    ClipboardContents all{
        {{"text/html", "<b>before</b>"}, {"image/png", std::string("\x89PNG\0", 5)}}};
    enum class Save { Reads, Unreadable, Throws } save = Save::Reads;
    bool fail_set = false, fail_restore = false, read_seen = false;
    int sets = 0;
    FakeClock* clock = nullptr;
    std::optional<std::string> get_text() override { return content; }
    void set_text(const std::string& t) override {
        ++sets;
        if (fail_set || (fail_restore && sets > 1)) throw PasteError("clipboard busy");
        j->events.push_back(label + "set " + t);
        content = t;
        all = {{{"text/plain", t}}};
    }
    std::optional<ClipboardContents> save_all() override {
        if (save == Save::Throws) throw PasteError("the owner did not answer");
        if (save == Save::Unreadable) return std::nullopt;
        return all;
    }
    void restore_all(const ClipboardContents& c) override {
        ++sets;
        if (fail_restore) throw PasteError("clipboard busy");
        std::string formats;
        for (const auto& [format, bytes] : c.formats)
            formats += " " + format;
        j->events.push_back(label + "restore" +
                            (formats.empty() ? std::string(" nothing") : formats));
        all = c;
    }
    bool wait_until_read(double timeout) override {
        if (read_seen) {
            clock->advance(0.004);
            j->events.push_back(label + "read seen");
            return true;
        }
        clock->sleep_for(timeout);
        return false;
    }
};

struct FakeChord : ChordSender {
    Journal* j = nullptr;
    bool held_too_long = false;  // a key the user holds never comes up
    void wait_until_chord_safe() override {
        j->events.push_back("wait until safe");
        if (held_too_long) throw PasteError("a modifier key was held");
    }
    void send(PasteChord c) override {
        j->events.push_back(c == PasteChord::CtrlV                  ? "ctrl+v"
                            : c == PasteChord::CtrlShiftV           ? "ctrl+shift+v"
                            : c == PasteChord::ShiftInsertClipboard ? "shift+insert (clipboard)"
                                                                    : "shift+insert");
    }
};

const std::function<PasteChord()> TERMINAL = [] { return PasteChord::CtrlShiftV; };
const std::function<PasteChord()> NOT_TERMINAL = [] { return PasteChord::CtrlV; };
const std::function<PasteChord()> XTERM = [] { return PasteChord::ShiftInsert; };

struct Rig {
    Journal j;
    FakeClock clock;
    FakeClipboard clip;
    FakeClipboard selection;  // PRIMARY
    FakeChord keys;
    Rig() {
        clock.j = clip.j = selection.j = keys.j = &j;
        clip.clock = selection.clock = &clock;
        selection.label = "primary ";
        selection.content = "selected";
        selection.all = {{{"UTF8_STRING", "selected"}}};
    }
};

TEST(Paste, WindowsSequenceSavesSetsWaitsSendsAndRestores) {
    Rig r;
    paste::paste_windows("hello ", true, r.clip, r.keys, r.clock);
    EXPECT_EQ(r.j.events, (std::vector<std::string>{"set hello ", "wait 50", "ctrl+v", "wait 150",
                                                     "set before"}));
    EXPECT_EQ(r.clip.content, "before");
}

TEST(Paste, WithoutRestoreThePastedTextStays) {
    Rig r;
    paste::paste_windows("hello ", false, r.clip, r.keys, r.clock);
    EXPECT_EQ(r.j.events, (std::vector<std::string>{"set hello ", "wait 50", "ctrl+v"}));
    EXPECT_EQ(r.clip.content, "hello ");
}

TEST(Paste, AClipboardWithoutTextIsRestoredAsEmptyText) {
    Rig r;
    r.clip.content = std::nullopt;  // held an image: no readable text
    paste::paste_windows("caf\u00e9 \U0001F600 ", true, r.clip, r.keys, r.clock);
    EXPECT_EQ(r.clip.content, "");
}

TEST(Paste, FailureToSetTheTextReachesTheCallerBeforeAnyKey) {
    Rig r;
    r.clip.fail_set = true;
    EXPECT_THROW(paste::paste_windows("x", true, r.clip, r.keys, r.clock), PasteError);
    EXPECT_TRUE(r.j.events.empty());
}

TEST(Paste, WindowsIgnoresAFailedRestore) {
    Rig r;
    r.clip.fail_restore = true;
    EXPECT_NO_THROW(paste::paste_windows("x", true, r.clip, r.keys, r.clock));
}

TEST(Paste, LinuxRestoresEveryFormatAsSoonAsTheTextWasRead) {
    Rig r;
    const ClipboardContents before = r.clip.all;
    r.clip.read_seen = true;
    testing::LogCapture logs;
    double waited = paste::paste_linux("hi ", true, NOT_TERMINAL, r.clip, r.selection, r.keys, r.clock);
    EXPECT_FALSE(logs.contains("did not read the text"));
    EXPECT_EQ(r.j.events,
              (std::vector<std::string>{"set hi ", "wait 50", "wait until safe", "ctrl+v",
                                        "read seen", "wait 20", "restore text/html image/png"}));
    EXPECT_EQ(r.clip.all, before);
    EXPECT_LT(waited, 0.15);
}

TEST(Paste, LinuxFallsBackToTheFixedWaitAndUsesShiftInTerminals) {
    testing::LogCapture logs;
    Rig r;
    double waited = paste::paste_linux("ls ", true, TERMINAL, r.clip, r.selection, r.keys, r.clock);
    EXPECT_EQ(r.j.events,
              (std::vector<std::string>{"set ls ", "wait 50", "wait until safe", "ctrl+shift+v",
                                        "wait 1000", "restore text/html image/png"}));
    EXPECT_NEAR(waited, paste::LINUX_READ_WAIT_LIMIT, 1e-9);
    // The paste is logged as done by its caller: a read that never came is said.
    EXPECT_TRUE(logs.contains("[WARNING] The focused window did not read the text within "
                              "1.00 s; it may not have been pasted"));
}

// The wait for held keys comes before every decision: the clipboard may change while the
// user holds a key, and the focus (terminal or not) is asked only after the last wait, right
// before the chord. If the wait gives up, the text is still left on the clipboard for the
// user.
TEST(Paste, LinuxDecidesOnlyOnceTheChordIsSafeToSend) {
    const struct {
        bool held_too_long;
        std::vector<std::string> events;
    } cases[] = {
        {false,
         {"wait until safe", "set hi ", "wait 50", "wait until safe", "focus asked",
          "ctrl+shift+v", "wait 1000", "restore text/html image/png"}},
        {true, {"wait until safe", "set hi "}},
    };
    for (const auto& c : cases) {
        Rig r;
        r.keys.held_too_long = c.held_too_long;
        app::LinuxPaster paster(r.clip, r.selection, r.keys,
                                [&] {
                                    r.j.events.push_back("focus asked");
                                    return PasteChord::CtrlShiftV;
                                },
                                r.clock);
        if (c.held_too_long) {
            EXPECT_THROW(paster.paste("hi ", true), PasteError);
            EXPECT_EQ(r.clip.content, "hi ");
        } else {
            paster.paste("hi ", true);
        }
        EXPECT_EQ(r.j.events, c.events) << "held too long: " << c.held_too_long;
    }
}

// The wait itself: as long as a modifier is held, then the paste goes on; a key that never
// comes up ends it with an error after the limit, so the dictation is not held for ever.
TEST(Paste, TheChordWaitsForHeldModifiersUpToTheLimit) {
    const struct {
        int held_polls;  // -1: never released
        bool gives_up;
    } cases[] = {{0, false}, {30, false}, {-1, true}};
    for (const auto& c : cases) {
        testing::LogCapture logs;
        testing::FakeClock clock;
        int polls = 0;
        auto held = [&] { return c.held_polls < 0 || polls++ < c.held_polls; };
        const double start = clock.monotonic();
        if (c.gives_up) {
            try {
                paste::wait_until_modifiers_released(held, clock);
                ADD_FAILURE() << "a key that never comes up must end the wait";
            } catch (const PasteError& e) {
                EXPECT_NE(std::string(e.what()).find("was held for 90 s"), std::string::npos)
                    << e.what();
            }
            EXPECT_NEAR(clock.monotonic() - start, paste::MODIFIER_RELEASE_LIMIT, 0.02);
        } else {
            paste::wait_until_modifiers_released(held, clock);
            EXPECT_NEAR(clock.monotonic() - start, c.held_polls * 0.01, 1e-6);
        }
        EXPECT_EQ(logs.contains("A modifier key is held"), c.held_polls != 0) << c.held_polls;
    }
}

TEST(Paste, LinuxDeliversEvenWhenTheOldContentsCannotBeRead) {
    using Save = FakeClipboard::Save;
    for (Save save : {Save::Unreadable, Save::Throws}) {
        testing::LogCapture logs;
        Rig r;
        r.clip.save = save;
        paste::paste_linux("hi ", true, NOT_TERMINAL, r.clip, r.selection, r.keys, r.clock);
        // Nothing to give back: the clipboard is left empty rather than holding the dictation.
        EXPECT_EQ(r.j.events,
                  (std::vector<std::string>{"set hi ", "wait 50", "wait until safe", "ctrl+v",
                                            "wait 1000", "restore nothing"}));
        EXPECT_EQ(logs.contains("[WARNING] Could not read the clipboard to restore it: the owner "
                                "did not answer"),
                  save == Save::Throws);
    }
}

TEST(Paste, LinuxWithoutRestoreLeavesTheTextAndNeverReadsTheOldContents) {
    Rig r;
    r.clip.save = FakeClipboard::Save::Throws;
    EXPECT_NO_THROW(paste::paste_linux("hi ", false, NOT_TERMINAL, r.clip, r.selection, r.keys, r.clock));
    EXPECT_EQ(r.j.events,
              (std::vector<std::string>{"set hi ", "wait 50", "wait until safe", "ctrl+v"}));
    EXPECT_EQ(r.clip.content, "hi ");
}

TEST(Paste, LinuxLogsAFailedRestoreAndStillReturns) {
    testing::LogCapture logs;
    Rig r;
    r.clip.fail_restore = true;
    EXPECT_NO_THROW(paste::paste_linux("hi ", true, NOT_TERMINAL, r.clip, r.selection, r.keys, r.clock));
    EXPECT_TRUE(logs.contains("[WARNING] Could not restore the clipboard: clipboard busy"));
}

// The xterm family pastes only PRIMARY from the keyboard: the text goes there too, the read
// awaited is the selection's, and both are put back.
TEST(Paste, LinuxPastesIntoTheXtermFamilyThroughThePrimarySelection) {
    Rig r;
    const ClipboardContents clipboard_before = r.clip.all, selection_before = r.selection.all;
    r.selection.read_seen = true;
    const double waited = paste::paste_linux("ls ", true, XTERM, r.clip, r.selection, r.keys,
                                             r.clock);
    EXPECT_EQ(r.j.events,
              (std::vector<std::string>{"set ls ", "wait 50", "wait until safe",
                                        "primary set ls ", "shift+insert", "primary read seen",
                                        "wait 20", "primary restore UTF8_STRING",
                                        "restore text/html image/png"}));
    EXPECT_EQ(r.clip.all, clipboard_before);
    EXPECT_EQ(r.selection.all, selection_before);
    EXPECT_LT(waited, 0.15);
}

// Emacs scrolls on Ctrl+V and pastes CLIPBOARD with Shift+Insert: the selection is left
// alone and the read awaited is the clipboard's.
TEST(Paste, LinuxPastesIntoEmacsWithShiftInsertFromTheClipboard) {
    Rig r;
    const ClipboardContents clipboard_before = r.clip.all, selection_before = r.selection.all;
    r.clip.read_seen = true;
    const double waited = paste::paste_linux(
        "note ", true, [] { return PasteChord::ShiftInsertClipboard; }, r.clip, r.selection,
        r.keys, r.clock);
    EXPECT_EQ(r.j.events,
              (std::vector<std::string>{"set note ", "wait 50", "wait until safe",
                                        "shift+insert (clipboard)", "read seen", "wait 20",
                                        "restore text/html image/png"}));
    EXPECT_EQ(r.clip.all, clipboard_before);
    EXPECT_EQ(r.selection.all, selection_before);
    EXPECT_LT(waited, 0.15);
}

TEST(Paste, LinuxXtermPasteWithoutRestoreNeverReadsTheSelection) {
    Rig r;
    r.selection.save = FakeClipboard::Save::Throws;
    testing::LogCapture logs;
    paste::paste_linux("ls ", false, XTERM, r.clip, r.selection, r.keys, r.clock);
    EXPECT_EQ(r.j.events, (std::vector<std::string>{"set ls ", "wait 50", "wait until safe",
                                                     "primary set ls ", "shift+insert"}));
    EXPECT_EQ(r.selection.content, "ls ");
    EXPECT_FALSE(logs.contains("Could not read"));
}

// Without the text on PRIMARY, Shift+Insert would paste whatever was selected last: no chord
// then, an error, and the text left on the clipboard for the user.
TEST(Paste, LinuxSendsNoChordWhenThePrimarySelectionCannotBeSet) {
    Rig r;
    r.selection.fail_set = true;
    EXPECT_THROW(paste::paste_linux("ls ", true, XTERM, r.clip, r.selection, r.keys, r.clock),
                 PasteError);
    EXPECT_EQ(r.j.events, (std::vector<std::string>{"set ls ", "wait 50", "wait until safe"}));
    EXPECT_EQ(r.clip.content, "ls ");
}

TEST(Paste, AFocusQuestionThatFailsMeansCtrlV) {
    testing::LogCapture logs;
    Rig r;
    paste::paste_linux("hi ", false,
                       []() -> PasteChord { throw std::runtime_error("BadWindow"); }, r.clip,
                       r.selection, r.keys, r.clock);
    EXPECT_EQ(r.j.events.back(), "ctrl+v");
    EXPECT_TRUE(logs.contains("Could not tell which paste shortcut the focused window takes: "
                              "BadWindow"));
}

TEST(Paste, TheChordSuitsTheWindowClassInAnyCase) {
    const struct {
        const char* instance;
        const char* window_class;
        PasteChord chord;
    } cases[] = {
        {"xterm", "XTerm", PasteChord::ShiftInsert},
        {"uxterm", "UXTerm", PasteChord::ShiftInsert},
        {"urxvt", "URxvt", PasteChord::ShiftInsert},
        {"gvim", "Gvim", PasteChord::ShiftInsert},
        {"emacs", "Emacs", PasteChord::ShiftInsertClipboard},
        {"gnome-terminal-server", "Gnome-terminal", PasteChord::CtrlShiftV},
        {"Alacritty", "Alacritty", PasteChord::CtrlShiftV},
        {"kitty", "", PasteChord::CtrlShiftV},
        {"konsole", "konsole", PasteChord::CtrlShiftV},
        {"Navigator", "firefox", PasteChord::CtrlV},
        {"gedit", "Gedit", PasteChord::CtrlV},
        {"libreoffice", "libreoffice-writer", PasteChord::CtrlV},
        {"", "", PasteChord::CtrlV},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paste::chord_for_window(c.instance, c.window_class), c.chord)
            << c.instance << " / " << c.window_class;
    }
    EXPECT_THROW(paste::windows_chord_strokes(PasteChord::ShiftInsert), PasteError);
    EXPECT_THROW(paste::windows_chord_strokes(PasteChord::ShiftInsertClipboard), PasteError);
}

struct MacKeys : MacKeyPoster {
    Journal* j = nullptr;
    void post(int code, bool down, bool cmd) override {
        j->events.push_back(std::to_string(code) + (down ? " down" : " up") + (cmd ? " cmd" : ""));
    }
};

struct Perms : MacPermissions {
    bool ax = true, im = true;
    bool accessibility() override { return ax; }
    bool input_monitoring() override { return im; }
};

TEST(Paste, MacSequenceHasItsExactEventsAndWaits) {
    Rig r;
    MacKeys keys;
    keys.j = &r.j;
    Perms perms;
    int notes = 0;
    paste::MacPaster p(r.clip, keys, perms, [&](auto&&...) { ++notes; }, r.clock);
    p.paste("hi ", true);
    EXPECT_EQ(r.j.events, (std::vector<std::string>{"set hi ", "wait 50", "55 down cmd", "wait 10",
                                                     "9 down cmd", "wait 20", "9 up cmd", "wait 10",
                                                     "55 up", "wait 250", "set before"}));
    EXPECT_EQ(notes, 0);
    EXPECT_FALSE(p.warning_fired());
}

// A chord that fails part-way must not leave a modifier held for the user's next keys.
TEST(Paste, AChordThatFailsPartWayReleasesWhatWentDown) {
    const auto chord = paste::windows_chord_strokes(PasteChord::CtrlShiftV);
    using S = paste::KeyStroke;
    const struct {
        std::size_t sent;
        std::vector<S> ups;
    } windows_cases[] = {
        {0, {}},
        {1, {{0xA2, false}}},
        {3, {{0x56, false}, {0xA0, false}, {0xA2, false}}},
        {4, {{0xA0, false}, {0xA2, false}}},
        {6, {}},
    };
    for (const auto& c : windows_cases)
        EXPECT_EQ(paste::strokes_to_release(chord, c.sent), c.ups) << "sent " << c.sent;

    // macOS posts one event at a time; the post that fails is the k-th.
    struct FailingKeys : MacKeyPoster {
        int fail_at = 0, posts = 0;
        std::vector<std::string> sent;
        void post(int code, bool down, bool) override {
            if (++posts == fail_at) throw std::runtime_error("post failed");
            sent.push_back(std::to_string(code) + (down ? " down" : " up"));
        }
    };
    const struct {
        int fail_at;
        std::vector<std::string> sent;
    } mac_cases[] = {
        {1, {}},
        {2, {"55 down", "55 up"}},
        {3, {"55 down", "9 down", "9 up", "55 up"}},
        {4, {"55 down", "9 down", "9 up", "55 up"}},
    };
    for (const auto& c : mac_cases) {
        Rig r;
        FailingKeys keys;
        keys.fail_at = c.fail_at;
        Perms perms;
        paste::MacPaster p(r.clip, keys, perms, nullptr, r.clock);
        EXPECT_THROW(p.paste("hi ", true), std::runtime_error) << "fails at " << c.fail_at;
        EXPECT_EQ(keys.sent, c.sent) << "fails at " << c.fail_at;
    }
}

TEST(Paste, MacWarnsOnceWhenAPermissionIsMissing) {
    testing::LogCapture logs;
    Rig r;
    MacKeys keys;
    keys.j = &r.j;
    Perms perms;
    perms.ax = false;
    std::vector<std::string> subtitles;
    paste::MacPaster p(r.clip, keys, perms,
                       [&](const std::string&, const std::string& sub, const std::string&) {
                           subtitles.push_back(sub);
                       },
                       r.clock);
    p.paste("a ", true);
    p.paste("b ", true);
    EXPECT_EQ(subtitles, (std::vector<std::string>{"Missing: Accessibility"}));
    EXPECT_TRUE(logs.contains(
        "[ERROR] Paste blocked: Accessibility permission denied at runtime (stale TCC entry?)"));
    EXPECT_TRUE(p.warning_fired());
}

}  // namespace
}  // namespace quillet
