/*
 * Feeds raw key-down and key-up events to a HotkeyListener and checks the presses, releases and
 * lock breaks that reach a recording sink, plus the log lines written on the way. The listener
 * tests build their own sink and listener, so no held-key state passes from one to the next. A
 * listener takes the watched codes, a code-to-name map, the sink's callbacks, a label for codes in
 * log text and a logger. The last test needs no listener and checks only the name tables.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/input/hotkey_listener.h"
#include "core/settings/config.h"
#include "support/log_capture.h"
#include "support/recording_key_sink.h"

namespace quillet {
namespace {

using KeySink = testing::RecordingKeySink;

constexpr unsigned ALT_R = 100, CTRL_R = 97, SHIFT_L = 42, KEY_A = 30;

// Inverts the name-to-code table, so that 100 leads to "right alt". The at() call throws if a key
// has no display name, which fails the calling test rather than logging a blank name.
std::map<unsigned, std::string> linux_names() {
    std::map<unsigned, std::string> names;
    for (const auto& [name, code] : KEYCODE_MAP(OsKind::Linux)) {
        names[code] = hotkey_display_names().at(name);
    }
    return names;
}

TEST(HotkeyListener, AutoRepeatGivesOnePressAndOneRelease) {
    KeySink rec;
    HotkeyListener l({ALT_R}, linux_names(), rec.callbacks(), "keycode",
                     logging::get("hotkey_x11"));
    for (int i = 0; i < 5; ++i)
        l.on_key(ALT_R, true);
    l.on_key(ALT_R, false);
    l.on_key(ALT_R, false);  // a stray second release is ignored
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"press 100", "release 100"}));
    // The hotkey's own key-downs, repeats included, must not count as lock breaks.
    EXPECT_EQ(rec.breaks, 0);
}

// The watchdog found the release lost (the key is up, the listener never heard): after it
// forgets the held set, the next press starts a dictation instead of passing for repeat.
TEST(HotkeyListener, AfterALostReleaseIsForgottenTheNextPressCountsAgain) {
    KeySink rec;
    HotkeyListener l({ALT_R}, linux_names(), rec.callbacks(), "keycode",
                     logging::get("hotkey_x11"));
    l.on_key(ALT_R, true);
    // Clears the held set without a release callback, which is why the expected calls show two
    // presses in a row.
    l.forget_held();
    EXPECT_TRUE(l.held().empty());
    l.on_key(ALT_R, true);
    l.on_key(ALT_R, false);
    l.on_key(ALT_R, false);  // the lost release turning up late
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"press 100", "press 100", "release 100"}));
}

TEST(HotkeyListener, SecondHotkeyWhileFirstHeldIsASecondPress) {
    KeySink rec;
    HotkeyListener l({ALT_R, CTRL_R}, linux_names(), rec.callbacks(), "keycode",
                     logging::get("hotkey_x11"));
    l.on_key(ALT_R, true);
    l.on_key(CTRL_R, true);
    // Each hotkey is tracked separately: letting go of 100 leaves 97 held until its own key-up.
    l.on_key(ALT_R, false);
    l.on_key(CTRL_R, false);
    EXPECT_EQ(rec.calls,
              (std::vector<std::string>{"press 100", "press 97", "release 100", "release 97"}));
}

TEST(HotkeyListener, EveryOtherKeyDownBreaksTheLockButKeyUpsDoNot) {
    KeySink rec;
    HotkeyListener l({ALT_R}, linux_names(), rec.callbacks(), "keycode",
                     logging::get("hotkey_x11"));
    l.on_key(SHIFT_L, true);  // a modifier alone counts
    l.on_key(SHIFT_L, true);  // and so does its auto-repeat
    l.on_key(SHIFT_L, false);
    l.on_key(KEY_A, true);
    // Two Shift downs and one A down make 3; the Shift key-up adds nothing.
    EXPECT_EQ(rec.wait_breaks(3), 3);
    EXPECT_TRUE(rec.calls.empty());
}

TEST(HotkeyListener, LogsPressesWithHexCodesAndTheActiveList) {
    testing::LogCapture logs;
    KeySink rec;
    HotkeyListener l({ALT_R, CTRL_R}, linux_names(), rec.callbacks(), "keycode",
                     logging::get("hotkey_x11"));
    // Active only once the caller's capture runs: a capture that fails to start must not
    // leave an "active" line behind.
    EXPECT_FALSE(logs.contains("Global keyboard hook active"));
    l.announce_active();
    l.on_key(ALT_R, true);
    l.on_key(ALT_R, false);
    // The names follow ascending codes, 97 before 100, not the order given to the constructor.
    EXPECT_TRUE(logs.contains("[INFO] Global keyboard hook active for: right ctrl, right alt"));
    EXPECT_TRUE(logs.contains("[INFO] Hotkey PRESSED: right alt (keycode 0x64)"));
    EXPECT_TRUE(logs.contains("[INFO] Hotkey RELEASED: right alt (keycode 0x64)"));
}

TEST(HotkeyListener, NoNamedHotkeyListensForNothing) {
    testing::LogCapture logs;
    KeySink rec;
    // 0x1FF has no entry in the name map, so it is dropped with a warning; with no hotkey left,
    // construction logs an error but does not throw.
    HotkeyListener l({0x1FF}, linux_names(), rec.callbacks(), "VK", logging::get("hotkey_win"));
    EXPECT_FALSE(l.active());
    EXPECT_TRUE(logs.contains("[WARNING] No keyboard mapping for VK 0x1FF"));
    EXPECT_TRUE(logs.contains("[ERROR] No valid hotkey mappings found"));
}

TEST(HotkeyListener, WindowsTableNamesMatchTheHookNames) {
    const auto& vk = KEYCODE_MAP(OsKind::Windows);
    EXPECT_EQ(hotkey_display_names().at("alt_r"), "right alt");
    EXPECT_EQ(vk.at("alt_r"), 165u);
    EXPECT_EQ(hotkey_display_names().at("f13"), "f13");
    for (const auto& [name, code] : vk) {
        // Using count() instead of at() lets the loop go on and report every missing name.
        EXPECT_TRUE(hotkey_display_names().count(name)) << name;
    }
}

}  // namespace
}  // namespace quillet
