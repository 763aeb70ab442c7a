// Key capture and other programs' keyboard grabs, against the real X server of the test
// environment: a lock screen's grab, a window manager's binding on the hotkey, a burst of
// keys that the capture reads behind, and a remote-desktop viewer that grabs while focused.
// GoogleTest comes before Xlib, whose macros (None, Bool, Status) would break it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/x11_key_capture.h"
#include "x11_test_support.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using x11_test::eventually;
using x11_test::Events;
using x11_test::require_display;
using x11_test::Seen;

constexpr unsigned RIGHT_ALT = 100, A = 30;
constexpr KeyCode ALT_R_KEY = 108, A_KEY = 38;

// Key events through XTest on a connection of their own, as another program sends them.
void xtest_keys(const std::vector<std::pair<KeyCode, bool>>& keys) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    for (auto [code, down] : keys) XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

// Another program's active keyboard grab on a window of its own, as a screen locker holds
// one; let go of when it goes out of scope.
class KeyboardGrab {
  public:
    KeyboardGrab() : d_(XOpenDisplay(nullptr)) {
        w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 100, 100, 0, 0, 0);
        XMapRaised(d_, w_);
        XSync(d_, False);
        int status = GrabNotViewable;
        for (int i = 0; i < 100 && status != GrabSuccess; ++i) {
            status = XGrabKeyboard(d_, w_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
            if (status != GrabSuccess) std::this_thread::sleep_for(20ms);
        }
        ok_ = status == GrabSuccess;
        XSync(d_, False);
    }
    ~KeyboardGrab() {
        XUngrabKeyboard(d_, CurrentTime);
        XDestroyWindow(d_, w_);
        XCloseDisplay(d_);
    }
    bool ok() const { return ok_; }

  private:
    Display* d_;
    Window w_;
    bool ok_ = false;
};

// Raw events reach us through a screen locker's grab. A hotkey pressed at the locked screen
// must not start a recording, and a password key must not break a locked one (its paste
// would land in the password field); a hotkey held before the grab still ends when let go.
TEST(X11KeyCapture, IgnoresKeyDownsWhileAnotherProgramHoldsTheKeyboard) {
    require_display();
    X11KeyCapture capture;
    Events ev;
    std::string error;
    ASSERT_TRUE(capture.start([&](unsigned c, bool d) { ev.add(c, d); }, &error)) << error;
    std::this_thread::sleep_for(100ms);
    xtest_keys({{ALT_R_KEY, true}});  // held before the screen locks
    ASSERT_TRUE(eventually([&] { return ev.all().size() == 1; }));
    {
        KeyboardGrab grab;
        ASSERT_TRUE(grab.ok());
        xtest_keys({{ALT_R_KEY, false}, {A_KEY, true}, {A_KEY, false}, {ALT_R_KEY, true},
                    {ALT_R_KEY, false}});
        ASSERT_TRUE(eventually([&] { return ev.all().size() == 4; }));
    }
    xtest_keys({{ALT_R_KEY, true}, {ALT_R_KEY, false}});  // unlocked: the hotkey works again
    const Seen expected = {
        {RIGHT_ALT, true}, {RIGHT_ALT, false}, {A, false},         // under the grab
        {RIGHT_ALT, false}, {RIGHT_ALT, true}, {RIGHT_ALT, false},  // the last two after it
    };
    EXPECT_TRUE(eventually([&] { return ev.all().size() >= expected.size(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ev.all(), expected);
    capture.stop();
}

// A window manager's binding on the hotkey itself (GNOME's Super key) grabs the keyboard
// only once the key is down: the press came before the grab and counts, and the release
// under the grab ends the hold.
TEST(X11KeyCapture, AHotkeyAWindowManagerBindsStillPressesAndReleases) {
    require_display();
    Display* wm = XOpenDisplay(nullptr);
    ASSERT_NE(wm, nullptr);
    XGrabKey(wm, ALT_R_KEY, AnyModifier, DefaultRootWindow(wm), True, GrabModeAsync,
             GrabModeAsync);
    XSync(wm, False);
    X11KeyCapture capture;
    Events ev;
    std::string error;
    ASSERT_TRUE(capture.start([&](unsigned c, bool d) { ev.add(c, d); }, &error)) << error;
    std::this_thread::sleep_for(100ms);
    xtest_keys({{ALT_R_KEY, true}, {ALT_R_KEY, false}});
    EXPECT_TRUE(eventually([&] { return ev.all().size() == 2; }));
    EXPECT_EQ(ev.all(), (Seen{{RIGHT_ALT, true}, {RIGHT_ALT, false}}));
    capture.stop();
    XUngrabKey(wm, ALT_R_KEY, AnyModifier, DefaultRootWindow(wm));
    XCloseDisplay(wm);
}

// Keys typed in faster than the capture reads them (a password manager's auto-type, a
// remote-desktop server catching up) must not pass for keys under a grab: the grab test
// reads ahead of the capture, and all it read must still be there when asked. Holding the
// server while the burst is made puts the whole burst in both connections' queues at once.
TEST(X11KeyCapture, ABurstOfKeysFasterThanTheCaptureReadsIsNeverTakenForAGrab) {
    require_display();
    constexpr int BURST = 500;
    X11KeyCapture capture;
    Events ev;
    std::string error;
    ASSERT_TRUE(capture.start([&](unsigned c, bool d) { ev.add(c, d); }, &error)) << error;
    std::this_thread::sleep_for(100ms);
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XGrabServer(d);
    for (int i = 0; i < BURST; ++i) {
        XTestFakeKeyEvent(d, A_KEY, True, CurrentTime);
        XTestFakeKeyEvent(d, A_KEY, False, CurrentTime);
    }
    XSync(d, False);
    std::this_thread::sleep_for(200ms);
    XUngrabServer(d);
    XCloseDisplay(d);
    EXPECT_TRUE(eventually([&] { return ev.all().size() == 2 * BURST; }, 5000ms));
    EXPECT_EQ(ev.downs(), static_cast<size_t>(BURST));
    capture.stop();
}

// Remote-desktop and virtual-machine viewers grab the keyboard whenever they have the focus.
// With one focused, a grab is its own: the hotkey and the key that ends a locked recording
// must still count there. The question is asked only under a grab.
TEST(X11KeyCapture, UnderTheGrabOfAFocusedViewerKeysCount) {
    require_display();
    std::atomic<int> asked = 0;
    X11KeyCapture capture(nullptr, [&] {
        ++asked;
        return true;
    });
    Events ev;
    std::string error;
    ASSERT_TRUE(capture.start([&](unsigned c, bool d) { ev.add(c, d); }, &error)) << error;
    std::this_thread::sleep_for(100ms);
    xtest_keys({{A_KEY, true}, {A_KEY, false}});
    ASSERT_TRUE(eventually([&] { return ev.all().size() == 2; }));
    EXPECT_EQ(asked.load(), 0) << "asked without a grab";
    {
        KeyboardGrab viewer;
        ASSERT_TRUE(viewer.ok());
        xtest_keys({{ALT_R_KEY, true}, {ALT_R_KEY, false}, {A_KEY, true}, {A_KEY, false}});
        ASSERT_TRUE(eventually([&] { return ev.all().size() == 6; }));
    }
    EXPECT_EQ(ev.all(), (Seen{{A, true}, {A, false}, {RIGHT_ALT, true}, {RIGHT_ALT, false},
                              {A, true}, {A, false}}));
    EXPECT_EQ(asked.load(), 2) << "one question per key-down under the grab";
    capture.stop();
}

}  // namespace
}  // namespace quillet
