#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/delivery/paste.h"
#include "core/input/mac_key_capture.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/recording_key_sink.h"

namespace quillet::mac_keys {
namespace {

constexpr unsigned OPT_R = 61, OPT_L = 58, CTRL_R = 62, F13 = 105, KEY_A = 0, CAPS = 57;

using Calls = testing::RecordingKeySink;

struct FakeHid : MacHidState {
    unsigned long flags = 0;
    double since = 100.0;
    unsigned long modifier_flags() override { return flags; }
    double seconds_since_last_key_down() override { return since; }
};

TEST(MacKeys, ClassifiesModifiersToThePollerAndOtherKeysToTheTap) {
    auto [poll, tap] = classify_modifier_hotkeys({OPT_R, F13, CAPS});
    EXPECT_EQ(poll, (std::set<unsigned>{OPT_R}));
    EXPECT_EQ(tap, (std::set<unsigned>{F13}));  // Caps Lock: neither
}

TEST(MacKeys, RightOptionPressAndReleaseComeFromThePollerOnly) {
    Calls calls;
    FakeHid hid;
    testing::FakeClock clock;
    ModifierPoller p({OPT_R}, calls.callbacks(), [] { return false; }, hid, clock);
    p.begin();
    hid.flags = 0x20;  // left Option: not ours
    p.sample();
    hid.flags = 0x20 | 0x40;
    p.sample();
    p.sample();
    hid.flags = 0;
    p.sample();
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"press 61", "release 61"}));
}

TEST(MacKeys, AfterAWatchdogResetAHeldKeyGivesNoReleaseAndTheNextPressIsNormal) {
    testing::LogCapture logs;
    Calls calls;
    FakeHid hid;
    testing::FakeClock clock;
    ModifierPoller p({CTRL_R}, calls.callbacks(), [] { return false; }, hid, clock);
    p.begin();
    hid.flags = 0x2000;
    p.sample();
    p.state().force_reset = true;
    p.sample();
    EXPECT_FALSE(p.state().force_reset);
    p.sample();  // still held: waiting
    hid.flags = 0;
    p.sample();  // released: ready, but no release call
    hid.flags = 0x2000;
    p.sample();
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"press 62", "press 62"}));
    EXPECT_TRUE(logs.contains("Modifier poller state reset by watchdog \u2014 waiting for key release"));
    EXPECT_TRUE(logs.contains("Key released \u2014 poller ready"));
}

TEST(MacKeys, PollerBreaksTheLockOnceForAHeldLetterAndNotWhenUnlocked) {
    testing::LogCapture logs;
    Calls calls;
    FakeHid hid;
    testing::FakeClock clock;
    std::atomic<bool> locked{true};
    ModifierPoller p({OPT_R}, calls.callbacks(), [&] { return locked.load(); }, hid, clock);
    p.begin();
    hid.since = 5.0;
    p.sample();
    hid.since = 0.02;  // a letter went down
    p.sample();
    hid.since = 0.03;  // auto-repeat keeps it below 0.1 s
    p.sample();
    EXPECT_EQ(calls.wait_breaks(1), 1);
    EXPECT_TRUE(logs.contains("Lock break detected via poller (since=0.020s)"));
    locked = false;
    hid.since = 5.0;
    p.sample();
    hid.since = 0.01;
    p.sample();
    EXPECT_EQ(calls.wait_breaks(2), 1);
}

// The poller sees only the HID system's "last key-down", which a tapped hotkey's own
// second press moves, and, held on past the repeat delay, its auto-repeat moves again.
// Neither is another key; only a key-down the tap did not see as the hotkey's breaks the lock.
TEST(MacKeys, TheTappedHotkeysOwnKeyDownsAreNotLockBreaks) {
    const struct {
        const char* what;
        bool tap_sees_the_repeat;
        int breaks;
    } cases[] = {{"repeat of the held hotkey", true, 0}, {"a key-down the tap did not see", false, 1}};
    for (const auto& c : cases) {
        Calls calls;
        FakeHid hid;
        testing::FakeClock clock;
        TapHandler tap({OPT_R, F13}, {F13}, calls.callbacks(), clock);
        ModifierPoller p({OPT_R}, calls.callbacks(), [] { return true; }, hid, clock, &tap);
        p.begin();
        hid.since = 5.0;
        p.sample();
        tap.on_event(TapEvent::KeyDown, F13, false);
        hid.since = 0.01;
        p.sample();
        clock.advance(0.5);  // the repeat delay, with no key-down meanwhile
        hid.since = 0.5;
        p.sample();
        if (c.tap_sees_the_repeat) tap.on_event(TapEvent::KeyDown, F13, true);
        hid.since = 0.01;
        p.sample();
        EXPECT_EQ(calls.wait_breaks(c.breaks + 1), c.breaks) << c.what;
    }
}

// Our own Cmd+V, posted while a new recording is locked on, comes back through the event
// tap as the tap sees it: Command as flags-changed, V as key down and up, all tagged.
struct LoopbackPoster : MacKeyPoster {
    TapHandler* tap = nullptr;
    bool tag = true;
    void post(int keycode, bool down, bool) override {
        const auto code = static_cast<unsigned>(keycode);
        const TapEvent type = code == paste::MAC_KEY_COMMAND ? TapEvent::FlagsChanged
                              : down                         ? TapEvent::KeyDown
                                                             : TapEvent::KeyUp;
        tap->on_event(type, code, false, tag);
    }
};

struct NullClipboard : Clipboard {
    std::optional<std::string> get_text() override { return std::string(); }
    void set_text(const std::string&) override {}
    bool wait_until_read(double) override { return false; }
};

struct Granted : MacPermissions {
    bool accessibility() override { return true; }
    bool input_monitoring() override { return true; }
};

TEST(MacKeys, OurOwnPasteChordNeverBreaksALockButTheUsersKeysStillDo) {
    const struct {
        const char* name;
        bool tagged;         // the events carry our tag
        bool announced;      // the paster told the guard (a guard-less paster does not)
        int expected_breaks;
    } cases[] = {
        {"ours: tagged and announced", true, true, 0},
        {"the user's V during our paste: untagged", false, true, 1},
        {"another program's events with our tag", true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Calls calls;
        testing::FakeClock clock;
        SelfInjectionGuard guard(clock);
        TapHandler tap({OPT_R, F13}, {F13}, calls.callbacks(), clock, &guard);
        LoopbackPoster keys;
        keys.tap = &tap;
        keys.tag = c.tagged;
        NullClipboard clip;
        Granted grants;
        paste::MacPaster paster(clip, keys, grants, nullptr, clock, c.announced ? &guard : nullptr);
        paster.paste("hello ", true);
        EXPECT_EQ(calls.wait_breaks(c.expected_breaks + 1), c.expected_breaks);
        EXPECT_TRUE(calls.calls.empty()) << "no hotkey press or release either";
    }
}

TEST(MacKeys, PollerIgnoresTheKeyDownOfOurPasteButNotALaterOne) {
    Calls calls;
    FakeHid hid;
    testing::FakeClock clock;
    SelfInjectionGuard guard(clock);
    ModifierPoller p({OPT_R}, calls.callbacks(), [] { return true; }, hid, clock, nullptr, &guard);
    p.begin();
    hid.since = 5.0;
    p.sample();
    {
        SelfInjectionGuard::Window sending(&guard, {{9, true}, {9, false}});
        hid.since = 0.01;  // the HID system counted our V
        p.sample();
    }
    clock.advance(0.05);
    hid.since = 0.06;
    p.sample();
    EXPECT_EQ(calls.wait_breaks(1), 0);
    clock.advance(1.0);
    hid.since = 1.0;
    p.sample();
    hid.since = 0.02;  // the user's own key, well after the paste
    p.sample();
    EXPECT_EQ(calls.wait_breaks(1), 1);
}

TEST(MacKeys, TapHandlesNonModifierHotkeysAndBreaksOnOtherKeyDowns) {
    testing::LogCapture logs;
    Calls calls;
    testing::FakeClock clock;
    TapHandler tap({OPT_R, F13}, {F13}, calls.callbacks(), clock);
    tap.on_event(TapEvent::KeyDown, F13, false);
    tap.on_event(TapEvent::KeyDown, F13, true);   // auto-repeat: ignored
    tap.on_event(TapEvent::KeyUp, F13, false);
    tap.on_event(TapEvent::FlagsChanged, OPT_R, false);  // the poller's key
    tap.on_event(TapEvent::FlagsChanged, OPT_L, false);  // other modifiers never break
    tap.on_event(TapEvent::KeyDown, KEY_A, false);
    tap.on_event(TapEvent::KeyDown, KEY_A, true);         // its repeat does not break again
    EXPECT_EQ(calls.wait_breaks(1), 1);
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"press 105", "release 105"}));
    EXPECT_TRUE(logs.contains("[INFO] Hotkey PRESSED (0x69)"));
    EXPECT_TRUE(logs.contains("[INFO] Hotkey RELEASED (0x69)"));
}

TEST(MacKeys, ACallbackErrorIsLoggedAndSwallowed) {
    testing::LogCapture logs;
    testing::FakeClock clock;
    HotkeyCallbacks cb{[](unsigned) { throw std::runtime_error("boom"); }, nullptr, nullptr};
    TapHandler tap({F13}, {F13}, cb, clock);
    EXPECT_NO_THROW(tap.on_event(TapEvent::KeyDown, F13, false));
    EXPECT_TRUE(logs.contains("[ERROR] Event callback error: boom"));
}

TEST(MacKeys, OnlyKeyEventTypesReachTheTapHandler) {
    struct Case {
        unsigned type;
        std::optional<TapEvent> event;
    };
    const std::vector<Case> cases = {
        {10, TapEvent::KeyDown},       {11, TapEvent::KeyUp},   {12, TapEvent::FlagsChanged},
        {1, std::nullopt},             // left mouse down
        {0xFFFFFFFEu, std::nullopt},   // tap disabled by timeout
        {0xFFFFFFFFu, std::nullopt}};  // tap disabled by user input
    for (const auto& c : cases) EXPECT_EQ(tap_event_from_type(c.type), c.event) << c.type;
}

TEST(MacKeys, PhysicalStateUsesDeviceBitsForModifiersAndKeyStateOtherwise) {
    std::vector<unsigned> asked;
    auto key_state = [&](unsigned code) {
        asked.push_back(code);
        return code == F13;
    };
    // Right Option's bit alone: left Option (same generic Alternate flag) is not down.
    const unsigned long right_option_only = 0x40 | 0x80000;
    EXPECT_TRUE(hid_key_down(OPT_R, right_option_only, key_state));
    EXPECT_FALSE(hid_key_down(OPT_L, right_option_only, key_state));
    EXPECT_FALSE(hid_key_down(CTRL_R, 0x1, key_state));  // left Control's bit
    EXPECT_TRUE(asked.empty());                          // modifiers never ask the key state
    EXPECT_TRUE(hid_key_down(F13, 0, key_state));
    EXPECT_FALSE(hid_key_down(KEY_A, 0xFFFF, key_state));
    EXPECT_EQ(asked, (std::vector<unsigned>{F13, KEY_A}));
}

}  // namespace
}  // namespace quillet::mac_keys
