/*
 * Checks how Windows keyboard hook events become hotkey presses, and the key codes, names and
 * chord strokes used along the way. Messages are first reduced to down, up or nothing, and the
 * listener then turns repeated downs into one press. A separate filter, working with the
 * self-injection guard, decides which events may reach the listener at all. Everything is fed in
 * as plain numbers, so no real hook is installed.
 */
#include <gtest/gtest.h>

#include "core/delivery/paste.h"
#include "core/input/hotkey_listener.h"
#include "core/input/self_injection_guard.h"
#include "core/input/windows_keys.h"
#include "core/settings/config.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace quillet::windows_keys {
namespace {

// Spelled out here, so the test needs no Windows header.
constexpr unsigned WM_KEYDOWN = 0x100, WM_KEYUP = 0x101, WM_SYSKEYDOWN = 0x104, WM_SYSKEYUP = 0x105,
                   WM_CHAR = 0x102;

TEST(WindowsKeys, HookMessagesGiveDownOrUpAndEverythingElseIsIgnored) {
    struct Case {
        unsigned message;
        std::optional<bool> down;
    };
    // The SYS variants mean the same as the plain ones. A message that is no key movement gives
    // nullopt, which is different from false, a key going up.
    const std::vector<Case> cases = {{WM_KEYDOWN, true},      {WM_SYSKEYDOWN, true},
                                     {WM_KEYUP, false},       {WM_SYSKEYUP, false},
                                     {WM_CHAR, std::nullopt}, {0, std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(key_direction(c.message), c.down) << c.message;
}

// Right Alt arrives as WM_SYSKEYDOWN (Alt is the system key) repeating while held, then
// WM_SYSKEYUP; fed through the listener it must be one press and one release.
TEST(WindowsKeys, RightAltThroughTheHookMessagesIsOnePressAndOneRelease) {
    testing::LogCapture logs;
    std::vector<std::string> calls;
    unsigned alt_r = KEYCODE_MAP(OsKind::Windows).at("alt_r");
    HotkeyListener listener(
        {alt_r}, VK_TO_KB_NAME(),
        {[&](unsigned c) { calls.push_back("press " + std::to_string(c)); },
         [&](unsigned c) { calls.push_back("release " + std::to_string(c)); }, nullptr},
        "VK", logging::get("hotkey_win"));
    // Three downs stand for the key repeating while held. The listener must report only the first
    // of them, then the release.
    for (unsigned message : {WM_SYSKEYDOWN, WM_SYSKEYDOWN, WM_SYSKEYDOWN, WM_SYSKEYUP}) {
        // Tests whether there is a direction at all, not its value: a key-up holds false and must
        // still be passed on.
        if (auto down = key_direction(message))
            listener.on_key(alt_r, *down);
    }
    // 165 is 0xA5 in decimal; the log line below shows the same code in hexadecimal.
    EXPECT_EQ(calls, (std::vector<std::string>{"press 165", "release 165"}));
    EXPECT_TRUE(logs.contains("Hotkey PRESSED: right alt (VK 0xA5)"));
}

TEST(WindowsKeys, OnlyTheHighBitOfTheAsyncKeyStateMeansDown) {
    EXPECT_TRUE(async_state_down(static_cast<short>(0x8000)));
    // Both bits set: the low bit must not disturb the answer.
    EXPECT_TRUE(async_state_down(static_cast<short>(0x8001)));
    EXPECT_FALSE(async_state_down(0x0001));  // pressed since the last call, up now
    EXPECT_FALSE(async_state_down(0));
}

TEST(WindowsKeys, NamesCoverTheHotkeyTableWithLeftAndRightApart) {
    const auto& names = VK_TO_KB_NAME();
    // Function keys run on without a gap, so 0x70 for f1 leads to 0x83 for f20, 19 further on.
    // Checking both ends finds a shifted range.
    const std::map<unsigned, std::string> expected_sample = {
        {0xA2, "left ctrl"}, {0xA3, "right ctrl"}, {0xA0, "left shift"},   {0xA1, "right shift"},
        {0xA4, "left alt"},  {0xA5, "right alt"},  {0x5B, "left windows"}, {0x5C, "right windows"},
        {0x14, "caps lock"}, {0x09, "tab"},        {0x20, "space"},        {0x70, "f1"},
        {0x83, "f20"}};
    for (const auto& [vk, name] : expected_sample) {
        // Stops here when a code is missing, since at() below would throw.
        ASSERT_TRUE(names.count(vk)) << vk;
        EXPECT_EQ(names.at(vk), name) << vk;
    }
    EXPECT_EQ(names.size(), 31u);  // 11 named keys and f1..f20
}

TEST(WindowsKeys, PasteChordsPressModifiersFirstAndReleaseThemLast) {
    using S = paste::KeyStroke;
    // The releases mirror the presses, so V goes down and up while every modifier is held.
    EXPECT_EQ(paste::windows_chord_strokes(PasteChord::CtrlV),
              (std::vector<S>{{0xA2, true}, {0x56, true}, {0x56, false}, {0xA2, false}}));
    EXPECT_EQ(paste::windows_chord_strokes(PasteChord::CtrlShiftV),
              (std::vector<S>{{0xA2, true},
                              {0xA0, true},
                              {0x56, true},
                              {0x56, false},
                              {0xA0, false},
                              {0xA2, false}}));
}

// What reaches the hotkey listener of a stream of hook events. The hook reports sided codes
// (left Ctrl 0xA2, never the generic 0x11), with the scan code and the injected flag.
TEST(WindowsKeys, OnlyKeysTheUserPressedReachTheListener) {
    struct Event {
        unsigned vk, scan;
        bool down, injected;
    };
    struct Passed {
        unsigned vk;
        bool down;
        // Lets EXPECT_EQ compare the two vectors element by element.
        bool operator==(const Passed&) const = default;
    };
    // ALTGR_CTRL is a scan code, not a key code. It differs from the 0x1D of an ordinary left
    // Ctrl, and that is the only thing that tells the invented Ctrl from a real one, as vk and the
    // injected flag are the same.
    constexpr unsigned LCTRL = 0xA2, RALT = 0xA5, V = 0x56, ALTGR_CTRL = 0x21D;
    // The third case uses a key the guard is expecting, yet it passes because it is not injected.
    // In the last case the first Ctrl-down uses up the one announced, so the second, though
    // injected too, finds nothing to claim and passes.
    const struct {
        const char* what;
        std::vector<Event> events;
        std::vector<Passed> passed;
    } cases[] = {
        {"our paste chord, as the hook reports it",
         {{LCTRL, 0x1D, true, true}, {V, 0x2F, true, true}, {V, 0x2F, false, true},
          {LCTRL, 0x1D, false, true}},
         {}},
        {"Right Alt held on an AltGr layout, with the Ctrl Windows invents",
         {{LCTRL, ALTGR_CTRL, true, false}, {RALT, 0x38, true, false},
          {LCTRL, ALTGR_CTRL, true, false}, {RALT, 0x38, true, false},
          {LCTRL, ALTGR_CTRL, false, false}, {RALT, 0x38, false, false}},
         {{RALT, true}, {RALT, true}, {RALT, false}}},
        {"the user's own left Ctrl during our paste",
         {{LCTRL, 0x1D, true, false}, {LCTRL, 0x1D, false, false}},
         {{LCTRL, true}, {LCTRL, false}}},
        {"another program's injected Ctrl after ours was claimed",
         {{LCTRL, 0x1D, true, true}, {LCTRL, 0x1D, true, true}},
         {{LCTRL, true}}},
    };
    for (const auto& c : cases) {
        testing::FakeClock clock;
        // A new guard for each case, because some cases leave announced events unclaimed and these
        // would swallow keys of the next.
        SelfInjectionGuard guard(clock);
        std::vector<SelfInjectionGuard::KeyEvent> ours;
        for (const auto& s : paste::windows_chord_strokes(PasteChord::CtrlV))
            ours.push_back({s.vk, s.down});
        // Stays open until the end of the case, so all its events arrive while our paste is being
        // sent.
        SelfInjectionGuard::Window window(&guard, ours);
        std::vector<Passed> passed;
        for (const auto& e : c.events) {
            if (reaches_listener(e.vk, e.scan, e.down, e.injected, &guard))
                passed.push_back({e.vk, e.down});
        }
        EXPECT_EQ(passed, c.passed) << c.what;
    }
}

}  // namespace
}  // namespace quillet::windows_keys
