// Runs against the real X server of the test environment (Xvfb with openbox).
// GoogleTest comes before Xlib, whose macros (None, Bool, Status) would break it.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/input/self_injection_guard.h"
#include "core/util/clock.h"
#include "platform/linux/x11_frontmost_window.h"
#include "platform/linux/x11_key_capture.h"
#include "support/child_process.h"
#include "x11_test_support.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;

using x11_test::eventually;
using x11_test::Events;
using x11_test::require_display;

TEST(X11KeyCapture, SeesRightAltAsInputEventCode100WithoutGrabbing) {
    require_display();
    X11KeyCapture capture;
    Events ev;
    std::string error;
    ASSERT_TRUE(capture.start([&](unsigned c, bool d) { ev.add(c, d); }, &error)) << error;
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(std::system("xdotool keydown Alt_R"), 0);
    EXPECT_TRUE(eventually([&] { return ev.has(100, true); }));
    X11KeyboardState state;
    bool known = false;
    EXPECT_TRUE(state.is_down(100, &known));
    EXPECT_TRUE(known);
    ASSERT_EQ(std::system("xdotool keyup Alt_R"), 0);
    EXPECT_TRUE(eventually([&] { return ev.has(100, false); }));
    EXPECT_FALSE(state.is_down(100, &known));
    ASSERT_EQ(std::system("xdotool key a"), 0);
    EXPECT_TRUE(eventually([&] { return ev.has(30, true); }));
    capture.stop();
}

TEST(X11KeyCapture, WithoutAnXServerSaysSoClearly) {
    const char* saved = std::getenv("DISPLAY");
    std::string keep = saved ? saved : "";
    unsetenv("DISPLAY");
    X11KeyCapture capture;
    std::string error;
    EXPECT_FALSE(capture.start([](unsigned, bool) {}, &error));
    EXPECT_NE(error.find("No X server"), std::string::npos);
    if (saved) setenv("DISPLAY", keep.c_str(), 1);
}

// A top-level window of our own that the window manager focuses.
struct TestWindow {
    Display* d;
    Window w;
    // `claimed_pid` is what the window says of its process in _NET_WM_PID (nullopt: nothing).
    explicit TestWindow(const std::string& title, const char* wm_class,
                        std::optional<long> claimed_pid = getpid()) {
        d = XOpenDisplay(nullptr);
        w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 100, 0, 0, 0xffffff);
        XSelectInput(d, w, KeyPressMask | KeyReleaseMask);
        XStoreName(d, w, title.c_str());
        Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), title.size());
        if (claimed_pid) {
            long pid = *claimed_pid;
            XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
        }
        XClassHint hint{const_cast<char*>(wm_class), const_cast<char*>(wm_class)};
        XSetClassHint(d, w, &hint);
        XMapRaised(d, w);
        XSync(d, False);
        std::this_thread::sleep_for(300ms);
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        XSync(d, False);
    }
    ~TestWindow() {
        XDestroyWindow(d, w);
        XCloseDisplay(d);
    }
    std::vector<KeySym> pressed(std::chrono::milliseconds limit) {
        std::vector<KeySym> out;
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                // What the key means in the layout the event came in, as toolkits read it (a
                // key with one layout only, like Control, means the same in all).
                if (e.type == KeyPress) {
                    last_press_state = e.xkey.state;
                    const auto code = static_cast<KeyCode>(e.xkey.keycode);
                    KeySym sym = XkbKeycodeToKeysym(d, code, XkbGroupForCoreState(e.xkey.state), 0);
                    out.push_back(sym != NoSymbol ? sym : XkbKeycodeToKeysym(d, code, 0, 0));
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        return out;
    }
    unsigned last_press_state = 0;  // the modifiers of the last key press seen
};

TEST(X11Desktop, ReadsTheFocusedWindowsProcessTitleAndClass) {
    require_display();
    TestWindow win("Chrome Remote Desktop \u2014 office", "XTerm");
    X11Desktop desktop;
    ASSERT_TRUE(desktop.connected());
    FocusedWindowInfo info;
    ASSERT_TRUE(eventually([&] {
        info = desktop.focused_window();
        return info.exists && info.title.has_value() && info.title->find("office") != std::string::npos;
    })) << "window manager did not report our window as active";
    std::ifstream comm("/proc/self/comm");
    std::string self;
    std::getline(comm, self);
    EXPECT_EQ(info.process_name, self);
    EXPECT_EQ(info.wm_class, "XTerm");
    EXPECT_EQ(desktop.focused_paste_chord(), PasteChord::ShiftInsert);
}

// The process is the one behind the window's X connection, whatever the window claims: a
// Flatpak application writes the PID it has inside its sandbox (2 is typical), and some
// clients write none.
TEST(X11Desktop, NamesTheProcessBehindTheWindowNotTheOneItClaims) {
    require_display();
    std::ifstream comm("/proc/self/comm");
    std::string self;
    std::getline(comm, self);
    const struct {
        const char* what;
        std::optional<long> claimed;
    } cases[] = {{"sandbox PID", 2L}, {"no PID", std::nullopt}};
    X11Desktop desktop;
    ASSERT_TRUE(desktop.connected());
    for (const auto& c : cases) {
        const std::string title = std::string("Claims ") + c.what;
        TestWindow win(title, "Remmina", c.claimed);
        FocusedWindowInfo info;
        ASSERT_TRUE(eventually([&] {
            info = desktop.focused_window();
            return info.exists && info.title == title;
        })) << c.what;
        EXPECT_EQ(info.process_name, self) << c.what;
    }
}

// An X server without XTest (some remote and nested servers) cannot take synthetic keys:
// the paste must fail with the reason, not report a paste that never happened.
TEST(X11Desktop, WithoutXTestThePasteShortcutFailsWithTheReason) {
    testing::ChildProcess server(
        {"/usr/bin/Xvfb", "-displayfd", "1", "-extension", "XTEST", "-nolisten", "tcp"});
    ASSERT_TRUE(server.wait_for_stdout("\n", 20)) << server.stderr_text();
    std::string number = server.stdout_text();
    number.erase(number.find_last_not_of(" \n") + 1);
    const char* was = std::getenv("DISPLAY");
    const std::optional<std::string> ours = was ? std::optional<std::string>(was) : std::nullopt;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    {
        X11Desktop desktop;
        if (ours)
            ::setenv("DISPLAY", ours->c_str(), 1);
        else
            ::unsetenv("DISPLAY");
        ASSERT_TRUE(desktop.connected());
        try {
            desktop.send(PasteChord::CtrlV);
            ADD_FAILURE() << "the shortcut was reported sent";
        } catch (const PasteError& e) {
            EXPECT_NE(std::string(e.what()).find("no XTest extension"), std::string::npos)
                << e.what();
        }
    }
    // Asked, not killed, so the server removes its lock file and socket.
    server.send_signal(SIGTERM);
    EXPECT_TRUE(server.wait_exit(10).has_value());
}

TEST(X11Desktop, SendsThePasteChordsToTheFocusedWindow) {
    require_display();
    TestWindow win("target", "Gedit");
    X11Desktop desktop;
    ASSERT_TRUE(eventually([&] { return desktop.focused_window().wm_class == "Gedit"; }));
    desktop.send(PasteChord::CtrlV);
    auto keys = win.pressed(300ms);
    EXPECT_EQ(keys, (std::vector<KeySym>{XK_Control_L, XK_v}));
    desktop.send(PasteChord::CtrlShiftV);
    keys = win.pressed(300ms);
    EXPECT_EQ(keys, (std::vector<KeySym>{XK_Control_L, XK_Shift_L, XK_v}));
    desktop.send(PasteChord::ShiftInsert);
    keys = win.pressed(300ms);
    EXPECT_EQ(keys, (std::vector<KeySym>{XK_Shift_L, XK_Insert}));
    desktop.send(PasteChord::ShiftInsertClipboard);
    keys = win.pressed(300ms);
    EXPECT_EQ(keys, (std::vector<KeySym>{XK_Shift_L, XK_Insert}));
}

// Two layouts on the shared X server, the second in use, for the life of the object; then
// the plain US layout again, as the session starts with.
class SecondLayoutInUse {
  public:
    SecondLayoutInUse(const std::string& layouts, const std::string& variants) {
        const std::string set = "setxkbmap -layout '" + layouts + "' -variant '" + variants + "'";
        ok_ = std::system(set.c_str()) == 0;
        Display* d = XOpenDisplay(nullptr);
        ok_ = ok_ && d && XkbLockGroup(d, XkbUseCoreKbd, 1);
        if (d) {
            XSync(d, False);
            // The second layout must really be in use before anything is sent.
            ok_ = ok_ && eventually([&] {
                      XkbStateRec state{};
                      return XkbGetState(d, XkbUseCoreKbd, &state) == Success && state.group == 1;
                  });
            XCloseDisplay(d);
        }
    }
    ~SecondLayoutInUse() {
        if (Display* d = XOpenDisplay(nullptr)) {
            XkbLockGroup(d, XkbUseCoreKbd, 0);
            XSync(d, False);
            XCloseDisplay(d);
        }
        [[maybe_unused]] int ignored = std::system("setxkbmap -layout us");
    }
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
};

// With two layouts, the chord presses the key that is V in the one in use. With "us,dvorak"
// and Dvorak in use, the US layout's V key types "k", and the application got Ctrl+K (in a
// browser, the search field) while the dictation was taken back off the clipboard unread.
// A layout without a V (Russian) keeps the Latin layout's key, where toolkits look for
// shortcuts then.
TEST(X11Desktop, ThePasteChordPressesTheVOfTheLayoutInUse) {
    require_display();
    const struct {
        const char *layouts, *variants;
        KeySym v_means;  // in the layout in use
    } cases[] = {{"us,us", ",dvorak", XK_v}, {"us,ru", ",", XK_Cyrillic_em}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layouts);
        SecondLayoutInUse second(c.layouts, c.variants);
        ASSERT_TRUE(second.ok()) << "setxkbmap or the group lock failed";
        TestWindow win("target", "Gedit");
        X11Desktop desktop;
        ASSERT_TRUE(eventually([&] { return desktop.focused_window().wm_class == "Gedit"; }));
        desktop.send(PasteChord::CtrlV);
        EXPECT_EQ(win.pressed(300ms), (std::vector<KeySym>{XK_Control_L, c.v_means}));
    }
}

// Sticky Keys: a tapped modifier is latched for the next key and would join our chord: Shift
// turns Ctrl+V into Ctrl+Shift+V (Paste Special in an office suite, nothing in many editors),
// Control turns the xterm family's Shift+Insert into Ctrl+Shift+Insert. Waiting does not end
// a latch, so the chord lets go of it first; the chord would have used it up anyway.
TEST(X11Desktop, AModifierLatchedByStickyKeysDoesNotJoinTheChord) {
    require_display();
    const struct {
        unsigned latched;
        PasteChord chord;
        std::vector<KeySym> keys;
    } cases[] = {
        {ShiftMask, PasteChord::CtrlV, {XK_Control_L, XK_v}},
        {ControlMask, PasteChord::ShiftInsert, {XK_Shift_L, XK_Insert}},
    };
    TestWindow win("target", "Gedit");
    X11Desktop desktop;
    ASSERT_TRUE(eventually([&] { return desktop.focused_window().wm_class == "Gedit"; }));
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.latched);
        ASSERT_TRUE(XkbLatchModifiers(other, XkbUseCoreKbd, c.latched, c.latched));
        XSync(other, False);
        XkbStateRec state{};
        ASSERT_EQ(XkbGetState(other, XkbUseCoreKbd, &state), Success);
        EXPECT_EQ(state.latched_mods & c.latched, c.latched) << "the latch did not take";

        desktop.send(c.chord);
        EXPECT_EQ(win.pressed(300ms), c.keys);
        EXPECT_EQ(win.last_press_state & c.latched, 0u) << "the latched modifier joined";
        XkbLatchModifiers(other, XkbUseCoreKbd, c.latched, 0);
        XSync(other, False);
    }
    XCloseDisplay(other);
}

// One key event through XTest on a connection of its own, as another program would send it.
void xtest_key(unsigned keycode, bool down) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XTestFakeKeyEvent(d, keycode, down ? True : False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

// A user holding a modifier (Right Alt for the next dictation, say) while a paste goes out
// would turn Ctrl+V into another shortcut; the chord waits until the key is let go.
TEST(X11Desktop, ThePasteChordWaitsForHeldModifiersToBeReleased) {
    require_display();
    TestWindow win("held modifier target", "Gedit");
    X11Desktop desktop;
    ASSERT_TRUE(eventually([&] { return desktop.focused_window().wm_class == "Gedit"; }));
    for (KeySym held : {XK_Alt_R, XK_Super_L, XK_Shift_R}) {
        const unsigned code = XKeysymToKeycode(win.d, held);
        ASSERT_NE(code, 0u) << XKeysymToString(held);
        xtest_key(code, true);
        std::thread paste([&] { desktop.send(PasteChord::CtrlV); });
        // Nothing but the held key itself may arrive while it is down.
        std::vector<std::pair<KeySym, unsigned>> seen;
        auto collect = [&](std::chrono::milliseconds limit) {
            const auto end = std::chrono::steady_clock::now() + limit;
            while (std::chrono::steady_clock::now() < end) {
                while (XPending(win.d)) {
                    XEvent e;
                    XNextEvent(win.d, &e);
                    if (e.type == KeyPress)
                        seen.emplace_back(XLookupKeysym(&e.xkey, 0), e.xkey.state);
                }
                std::this_thread::sleep_for(10ms);
            }
        };
        collect(400ms);
        EXPECT_EQ(seen.size(), 1u) << XKeysymToString(held) << ": the chord went out while held";
        seen.clear();
        xtest_key(code, false);
        paste.join();
        collect(300ms);
        ASSERT_EQ(seen.size(), 2u) << XKeysymToString(held);
        EXPECT_EQ(seen[0].first, static_cast<KeySym>(XK_Control_L));
        EXPECT_EQ(seen[1].first, static_cast<KeySym>(XK_v));
        // Lock states (Caps Lock, Num Lock) may be on from elsewhere; held keys may not.
        const unsigned held_mask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask | Mod5Mask;
        EXPECT_EQ(seen[1].second & held_mask, static_cast<unsigned>(ControlMask))
            << XKeysymToString(held) << ": the V carried other modifiers";
    }
}

bool server_says_down(Display* d, KeyCode code) {
    char keys[32];
    XQueryKeymap(d, keys);
    return keys[code / 8] & (1 << (code % 8));
}

// A Control key the user holds (a Control hotkey, for the next dictation) must still be down
// in the server's key state after the chord: the watchdog reads that state, and a Control up
// there would stop the recording as a missed release. With one Control held the chord uses
// the other; with both held, none. The xterm chord waits for Control to come up instead.
TEST(X11Desktop, AControlKeyTheUserHoldsStaysDownThroughThePasteChord) {
    require_display();
    TestWindow win("held control target", "Gedit");
    X11Desktop desktop;
    ASSERT_TRUE(eventually([&] { return desktop.focused_window().wm_class == "Gedit"; }));
    const KeyCode left = XKeysymToKeycode(win.d, XK_Control_L);
    const KeyCode right = XKeysymToKeycode(win.d, XK_Control_R);
    const struct {
        std::vector<KeyCode> held;
        std::vector<KeySym> chord;  // after the held keys' own presses
    } cases[] = {
        {{left}, {XK_Control_R, XK_v}},
        {{right}, {XK_Control_L, XK_v}},
        {{left, right}, {XK_v}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held.size() == 2 ? "both" : c.held[0] == left ? "left" : "right");
        for (KeyCode k : c.held) xtest_key(k, true);
        win.pressed(200ms);  // the held keys' own presses
        desktop.send(PasteChord::CtrlV);
        EXPECT_EQ(win.pressed(300ms), c.chord);
        EXPECT_EQ(win.last_press_state & ControlMask, static_cast<unsigned>(ControlMask));
        for (KeyCode k : c.held) EXPECT_TRUE(server_says_down(win.d, k)) << "let go of " << unsigned{k};
        for (KeyCode k : c.held) xtest_key(k, false);
    }

    xtest_key(left, true);
    std::thread paste([&] { desktop.send(PasteChord::ShiftInsert); });
    EXPECT_EQ(win.pressed(400ms), std::vector<KeySym>{XK_Control_L}) << "sent while Control held";
    xtest_key(left, false);
    paste.join();
    EXPECT_EQ(win.pressed(300ms), (std::vector<KeySym>{XK_Shift_L, XK_Insert}));
    EXPECT_EQ(win.last_press_state & ControlMask, 0u);
}

// Our paste chord must not reach our own key capture (its Ctrl would break a locked
// recording), while every other key, XTest ones included, still does.
TEST(X11KeyCapture, DropsOurOwnPasteChordButNotOtherKeys) {
    require_display();
    constexpr unsigned CTRL_L = 29, SHIFT_L = 42, V = 47, INSERT = 110, RIGHT_ALT = 100;
    TestWindow win("paste target", "XTerm");
    SelfInjectionGuard guard(system_clock());
    X11Desktop desktop(&guard);
    X11KeyCapture guarded(&guard);
    X11KeyCapture unguarded;  // proves the chord does come back through capture
    Events ours, plain;
    std::string error;
    ASSERT_TRUE(guarded.start([&](unsigned c, bool d) { ours.add(c, d); }, &error)) << error;
    ASSERT_TRUE(unguarded.start([&](unsigned c, bool d) { plain.add(c, d); }, &error)) << error;
    std::this_thread::sleep_for(100ms);

    desktop.send(PasteChord::CtrlV);
    desktop.send(PasteChord::CtrlShiftV);
    desktop.send(PasteChord::ShiftInsert);
    // Another program's XTest key after the chords: once it is seen, so is everything before.
    xtest_key(108, true);
    xtest_key(108, false);
    ASSERT_TRUE(eventually([&] { return ours.has(RIGHT_ALT, false); }));
    ASSERT_TRUE(eventually([&] { return plain.has(V, false); }));
    EXPECT_TRUE(plain.has(CTRL_L, true));
    EXPECT_TRUE(plain.has(INSERT, true));
    for (unsigned code : {CTRL_L, SHIFT_L, V, INSERT}) {
        EXPECT_FALSE(ours.has(code, true)) << "our own key " << code << " went down";
        EXPECT_FALSE(ours.has(code, false)) << "our own key " << code << " went up";
    }
    EXPECT_EQ(guard.pending(), 0u) << "every announced event was claimed";

    // Outside our paste, Ctrl from another XTest client is an ordinary key again.
    xtest_key(37, true);
    xtest_key(37, false);
    EXPECT_TRUE(eventually([&] { return ours.has(CTRL_L, true) && ours.has(CTRL_L, false); }));
    guarded.stop();
    unguarded.stop();
}

// A key handler that waits (a press reopening a dead microphone, a device refresh) must not
// delay the reading of later events: our own paste chord, sent meanwhile, is told apart by
// when it arrives, and read late it would reach the dispatch as the user's keys (its Ctrl
// breaking a lock just set). The keys after the wait still arrive, in order.
TEST(X11KeyCapture, AHandlerThatWaitsDelaysNeitherReadingNorTellingOurKeysApart) {
    require_display();
    constexpr unsigned CTRL_L = 29, V = 47, F5 = 63;
    TestWindow win("slow handler target", "Gedit");
    SelfInjectionGuard guard(system_clock(), /*linger=*/0.5);
    X11Desktop desktop(&guard);
    X11KeyCapture capture(&guard);
    Events ev;
    std::atomic<bool> first = true;
    std::string error;
    ASSERT_TRUE(capture.start(
                    [&](unsigned c, bool d) {
                        if (first.exchange(false)) std::this_thread::sleep_for(1500ms);
                        ev.add(c, d);
                    },
                    &error))
        << error;
    std::this_thread::sleep_for(100ms);
    xtest_key(71, true);  // F5: the press whose handler waits
    std::this_thread::sleep_for(100ms);
    desktop.send(PasteChord::CtrlV);
    xtest_key(71, false);
    ASSERT_TRUE(eventually([&] { return ev.has(F5, false); }, 5s));
    EXPECT_TRUE(ev.has(F5, true));
    for (unsigned code : {CTRL_L, V}) {
        EXPECT_FALSE(ev.has(code, true)) << "our own key " << code << " reached the handler";
        EXPECT_FALSE(ev.has(code, false)) << "our own key " << code << " reached the handler";
    }
    capture.stop();
}

// Swaps the keysyms of two keycodes, as a layout option such as ctrl:swapcaps does, and
// swaps them back when it goes.
class SwappedKeys {
  public:
    SwappedKeys(KeyCode a, KeyCode b) : d_(XOpenDisplay(nullptr)), a_(a), b_(b) {
        syms_a_ = mapping(a);
        syms_b_ = mapping(b);
        set(a_, syms_b_);
        set(b_, syms_a_);
    }
    ~SwappedKeys() {
        set(a_, syms_a_);
        set(b_, syms_b_);
        // A press of a swapped key may have run the other key's action (Caps Lock's lock):
        // the later tests that type letters on the shared server need it off.
        XkbLockModifiers(d_, XkbUseCoreKbd, LockMask, 0);
        XSync(d_, False);
        XCloseDisplay(d_);
    }

  private:
    std::vector<KeySym> mapping(KeyCode kc) {
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(d_, kc, 1, &per);
        std::vector<KeySym> out(syms, syms + per);
        XFree(syms);
        return out;
    }
    void set(KeyCode kc, std::vector<KeySym>& syms) {
        XChangeKeyboardMapping(d_, kc, static_cast<int>(syms.size()), syms.data(), 1);
        XSync(d_, False);
    }
    Display* d_;
    KeyCode a_, b_;
    std::vector<KeySym> syms_a_, syms_b_;
};

// With Control_L moved onto the Caps Lock key, holding that key is a held left-Ctrl
// hotkey. The watchdog's probe must agree with the capture, or a held hotkey looks
// released and the recording is cut short.
TEST(X11KeyCapture, FollowsAModifierTheLayoutMovedAndTheProbeAgrees) {
    require_display();
    constexpr unsigned CTRL_L = 29, CAPS_LOCK = 58;
    constexpr KeyCode CTRL_KEY = 37, CAPS_KEY = 66;
    X11KeyCapture capture;
    Events ev;
    std::string error;
    ASSERT_TRUE(capture.start([&](unsigned c, bool d) { ev.add(c, d); }, &error)) << error;
    SwappedKeys swapped(CTRL_KEY, CAPS_KEY);
    ASSERT_TRUE(eventually([&] { return capture.to_event_code(CAPS_KEY) == CTRL_L; }));
    EXPECT_EQ(capture.to_event_code(CTRL_KEY), CAPS_LOCK);

    X11KeyboardState probe(&capture);
    bool known = false;
    xtest_key(CAPS_KEY, true);
    EXPECT_TRUE(eventually([&] { return ev.has(CTRL_L, true); }));
    EXPECT_TRUE(probe.is_down(CTRL_L, &known));
    EXPECT_TRUE(known);
    EXPECT_FALSE(probe.is_down(CAPS_LOCK, &known));
    xtest_key(CAPS_KEY, false);
    EXPECT_TRUE(eventually([&] { return ev.has(CTRL_L, false); }));
    EXPECT_FALSE(probe.is_down(CTRL_L, &known));
    capture.stop();
}

}  // namespace
}  // namespace quillet
