/*
 * Checks the per-system tables of key names and codes, and the functions that turn the configured
 * hotkeys into a set of codes. resolve_hotkey_codes looks both names up in KEYCODE_MAP and logs
 * what it finds; a missing or unknown primary key throws HotkeyError, while an unknown secondary
 * one is skipped with a warning. resolve_lock_keycodes gives the same codes for the lock, or an
 * empty set when double_tap_lock is off or there is no primary key. Each test passes an OsKind, so
 * every table can be checked on one machine.
 */
#include <gtest/gtest.h>

#include "core/settings/config.h"
#include "support/log_capture.h"

namespace quillet {
namespace {

using testing::LogCapture;

// Names are in string order, so f10 comes before f2. The same text checks the order of the map and
// the option list in the error message.
const char* const ALL_NAMES =
    "alt, alt_l, alt_r, caps_lock, cmd, cmd_l, cmd_r, ctrl, ctrl_l, ctrl_r, f1, f10, f11, f12, "
    "f13, f14, f15, f16, f17, f18, f19, f2, f20, f3, f4, f5, f6, f7, f8, f9, shift, shift_l, "
    "shift_r, space, tab";

Config hotkeys(Json primary, Json secondary = "") {
    Config c;
    c.set("hotkey", std::move(primary));
    c.set("hotkey_secondary", std::move(secondary));
    return c;
}

TEST(KeycodeMap, SameThirtyFiveNamesOnEverySystem) {
    for (OsKind os : {OsKind::Windows, OsKind::MacOS, OsKind::Linux}) {
        const auto& map = KEYCODE_MAP(os);
        std::string names;
        for (const auto& [name, code] : map)
            names += (names.empty() ? "" : ", ") + name;
        EXPECT_EQ(names, ALL_NAMES);
        // A modifier name without a side stands for the left key, so two names share one code.
        for (auto [alias, target] : {std::pair{"ctrl", "ctrl_l"},
                                     {"shift", "shift_l"},
                                     {"alt", "alt_l"},
                                     {"cmd", "cmd_l"}}) {
            EXPECT_EQ(map.at(alias), map.at(target)) << alias;
        }
    }
}

TEST(KeycodeMap, CodesPerSystem) {
    struct Case {
        const char* name;
        unsigned windows, macos, linux_code;
    } cases[] = {
        {"alt_r", 165, 61, 100}, {"ctrl_r", 163, 62, 97},   {"shift_l", 160, 56, 42},
        {"cmd_r", 92, 54, 126},  {"caps_lock", 20, 57, 58}, {"space", 32, 49, 57},
        {"tab", 9, 48, 15},      {"f1", 112, 122, 59},      {"f10", 121, 109, 68},
        {"f11", 122, 103, 87},   {"f13", 124, 105, 183},    {"f17", 128, 64, 187},
        {"f20", 131, 90, 190},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KEYCODE_MAP(OsKind::Windows).at(c.name), c.windows) << c.name;
        EXPECT_EQ(KEYCODE_MAP(OsKind::MacOS).at(c.name), c.macos) << c.name;
        EXPECT_EQ(KEYCODE_MAP(OsKind::Linux).at(c.name), c.linux_code) << c.name;
    }
    // Windows function keys are consecutive; the macOS ones follow the Apple layout.
    for (int i = 1; i <= 20; ++i) {
        EXPECT_EQ(KEYCODE_MAP(OsKind::Windows).at("f" + std::to_string(i)), 111u + i);
    }
    // The list starts at f1, hence i - 1 below: f13 is element 12, which is 105, the same code as
    // in the table above.
    const unsigned mac_f[] = {122, 120, 99,  118, 96,  97,  98, 100, 101, 109,
                              103, 111, 105, 107, 113, 106, 64, 79,  80,  90};
    for (int i = 1; i <= 20; ++i) {
        EXPECT_EQ(KEYCODE_MAP(OsKind::MacOS).at("f" + std::to_string(i)), mac_f[i - 1]);
    }
}

// Each set holds nine codes: the left and right keys of the four modifiers plus caps_lock, which
// is 20 on Windows, 57 on macOS and 58 on Linux.
TEST(KeycodeMap, ModifierSetsIncludeCapsLock) {
    EXPECT_EQ(MODIFIER_KEYCODES(OsKind::Windows),
              (std::set<unsigned>{20, 91, 92, 160, 161, 162, 163, 164, 165}));
    EXPECT_EQ(MODIFIER_KEYCODES(OsKind::MacOS),
              (std::set<unsigned>{54, 55, 56, 57, 58, 59, 60, 61, 62}));
    EXPECT_EQ(MODIFIER_KEYCODES(OsKind::Linux),
              (std::set<unsigned>{29, 97, 42, 54, 56, 100, 125, 126, 58}));
}

TEST(ResolveHotkeyCodes, PrimaryAndSecondaryWithTheirLogLines) {
    LogCapture logs;
    EXPECT_EQ(resolve_hotkey_codes(hotkeys("alt_r", "ctrl_r"), OsKind::MacOS),
              (std::set<unsigned>{61, 62}));
    // The log shows the code in hexadecimal with at least two digits: 61 is 0x3D, and 9 for tab is
    // 0x09.
    EXPECT_TRUE(logs.contains("[INFO] hotkey: alt_r (keycode 0x3D)"));
    EXPECT_TRUE(logs.contains("[INFO] hotkey_secondary: ctrl_r (keycode 0x3E)"));

    EXPECT_EQ(resolve_hotkey_codes(hotkeys("f13"), OsKind::MacOS), std::set<unsigned>{105});
    EXPECT_EQ(resolve_hotkey_codes(hotkeys("f13"), OsKind::Windows), std::set<unsigned>{124});
    EXPECT_EQ(resolve_hotkey_codes(hotkeys("f13"), OsKind::Linux), std::set<unsigned>{183});
    EXPECT_TRUE(logs.contains("[INFO] hotkey: f13 (keycode 0xB7)"));
    EXPECT_EQ(resolve_hotkey_codes(hotkeys("alt"), OsKind::Windows),
              resolve_hotkey_codes(hotkeys("alt_l"), OsKind::Windows));
    resolve_hotkey_codes(hotkeys("tab"), OsKind::Windows);
    EXPECT_TRUE(logs.contains("[INFO] hotkey: tab (keycode 0x09)"));
    // The same key twice gives one code.
    EXPECT_EQ(resolve_hotkey_codes(hotkeys("alt", "alt_l"), OsKind::Linux).size(), 1u);
}

TEST(ResolveHotkeyCodes, UnknownPrimaryListsAllNamesSorted) {
    LogCapture logs;
    std::string expected = std::string("Unknown hotkey 'altgr'. Options: ") + ALL_NAMES;
    try {
        resolve_hotkey_codes(hotkeys("altgr"), OsKind::Linux);
        // FAIL returns from the test and does not throw, so the catch below cannot hide it.
        FAIL() << "expected HotkeyError";
    } catch (const HotkeyError& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
    auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("[ERROR] " + expected), std::string::npos);
}

TEST(ResolveHotkeyCodes, MissingPrimary) {
    // A null value only marks the second case, in which the key is then erased, so both an empty
    // and an absent hotkey are tried.
    for (Json primary : {Json(""), Json()}) {
        LogCapture logs;
        Config c = hotkeys(primary, "ctrl_r");
        if (primary.is_null())
            c.erase("hotkey");
        EXPECT_THROW(resolve_hotkey_codes(c, OsKind::Linux), HotkeyError);
        EXPECT_TRUE(logs.contains("[ERROR] No hotkey configured"));
    }
}

TEST(ResolveHotkeyCodes, UnknownSecondaryIsIgnoredWithAWarning) {
    LogCapture logs;
    EXPECT_EQ(resolve_hotkey_codes(hotkeys("alt_r", "hyper"), OsKind::Linux),
              std::set<unsigned>{100});
    EXPECT_TRUE(logs.contains("[WARNING] Unknown secondary hotkey 'hyper', ignoring"));
    EXPECT_EQ(resolve_hotkey_codes(hotkeys("alt_r", ""), OsKind::Linux), std::set<unsigned>{100});
}

TEST(ResolveLockKeycodes, FollowsDoubleTapSetting) {
    Config c = hotkeys("alt_r", "ctrl_r");
    // double_tap_lock has not been set yet, so an absent setting counts as on.
    EXPECT_EQ(resolve_lock_keycodes(c, OsKind::Linux), (std::set<unsigned>{97, 100}));
    c.set("double_tap_lock", false);
    EXPECT_TRUE(resolve_lock_keycodes(c, OsKind::Linux).empty());
    EXPECT_EQ(resolve_hotkey_codes(c, OsKind::Linux), (std::set<unsigned>{97, 100}));
    c.set("double_tap_lock", true);
    c.set("hotkey_secondary", "nonsense");
    EXPECT_EQ(resolve_lock_keycodes(c, OsKind::Linux), std::set<unsigned>{100});
    // With no primary key the lock set is empty, where resolve_hotkey_codes would throw.
    c.set("hotkey", "");
    EXPECT_TRUE(resolve_lock_keycodes(c, OsKind::Linux).empty());
}

}  // namespace
}  // namespace quillet
