#include "core/lifecycle/mac_startup.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/recording_shell.h"

namespace quillet::lifecycle {
namespace {

bool any_line_has(const testing::LogCapture& logs, const std::string& part) {
    for (const auto& line : logs.lines()) {
        if (line.find(part) != std::string::npos)
            return true;
    }
    return false;
}

struct FakeGrants : MacPermissions {
    bool ax = true, im = true;
    bool accessibility() override { return ax; }
    bool input_monitoring() override { return im; }
};

TEST(MacStartup, PermissionCheckNamesExactlyTheMissingGrants) {
    struct Case {
        bool ax, im;
        const char* subtitle;  // nullptr: no notification
        const char* ax_line;
        const char* im_line;
    };
    const std::vector<Case> cases = {
        {true, true, nullptr, nullptr, nullptr},
        {false, true, "Missing: Accessibility", "  Accessibility: NOT granted",
         "  Input Monitoring: granted"},
        {true, false, "Missing: Input Monitoring", "  Accessibility: granted",
         "  Input Monitoring: NOT granted"},
        {false, false, "Missing: Accessibility, Input Monitoring", "  Accessibility: NOT granted",
         "  Input Monitoring: NOT granted"},
    };
    for (const auto& c : cases) {
        testing::LogCapture logs;
        testing::RecordingShell shell;
        FakeGrants grants;
        grants.ax = c.ax;
        grants.im = c.im;
        auto p = check_macos_permissions(grants, shell);
        EXPECT_EQ(p.accessibility, c.ax);
        EXPECT_EQ(p.input_monitoring, c.im);
        auto calls = shell.calls();
        if (!c.subtitle) {
            EXPECT_TRUE(calls.empty());
            EXPECT_TRUE(logs.contains("Permissions OK: Accessibility + Input Monitoring granted"));
            EXPECT_FALSE(any_line_has(logs, "MISSING PERMISSIONS"));
            continue;
        }
        ASSERT_EQ(calls.size(), 1u) << c.subtitle;
        EXPECT_EQ(calls[0].kind, "notify");
        EXPECT_EQ(calls[0].title, "Quillet needs permission");
        EXPECT_EQ(calls[0].subtitle, c.subtitle);
        EXPECT_EQ(calls[0].message,
                  "Click the tray icon and use the \u26A0 warning item to fix \u2014 auto-paste "
                  "won't work until you do.");
        EXPECT_TRUE(logs.contains("[ERROR] " + std::string(60, '=')));
        EXPECT_TRUE(logs.contains("MISSING PERMISSIONS \u2014 auto-paste will silently fail"));
        EXPECT_TRUE(logs.contains(c.ax_line));
        EXPECT_TRUE(logs.contains(c.im_line));
        EXPECT_FALSE(any_line_has(logs, "Permissions OK"));
    }
}

struct FakeTap : dictation::EventTapHolder {
    bool enabled = false, comes_back = true;
    int enables = 0;
    bool is_enabled() override { return enabled; }
    void enable() override {
        ++enables;
        enabled = comes_back;
    }
    bool recreate() override { return false; }
};

TEST(MacStartup, WakeReEnablesTheTapAndReportsTheOutcome) {
    {
        testing::LogCapture logs;
        FakeTap tap;
        handle_wake(tap);
        EXPECT_EQ(tap.enables, 1);
        EXPECT_TRUE(logs.contains("System woke from sleep \u2014 re-enabling event tap"));
        EXPECT_TRUE(logs.contains("Event tap re-enabled successfully"));
    }
    {
        testing::LogCapture logs;
        FakeTap tap;
        tap.comes_back = false;
        handle_wake(tap);
        EXPECT_EQ(tap.enables, 1);
        EXPECT_TRUE(logs.contains("[ERROR] Failed to re-enable event tap!"));
        EXPECT_FALSE(any_line_has(logs, "re-enabled successfully"));
    }
}

}  // namespace
}  // namespace quillet::lifecycle
