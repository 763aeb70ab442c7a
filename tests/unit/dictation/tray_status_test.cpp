// The tray-facing status rules: the transcribing flag, menu refresh before and after a tray
// exists, the once-only rate-limit alert, and the platform precedence of the status display.
#include <gtest/gtest.h>

#include "core/dictation/tray_status.h"
#include "core/util/error.h"
#include "support/log_capture.h"

namespace quillet::testing {
namespace {

using namespace quillet::dictation;

class ScriptedTray : public TrayView {
  public:
    void rebuild_menu() override {
        ++rebuilds;
        if (fail)
            throw Error("menu gone");
    }
    void show_rate_limited_alert() override {
        ++alerts;
        if (fail)
            throw Error("no UI thread");
    }
    int rebuilds = 0;
    int alerts = 0;
    bool fail = false;
};

TEST(TrayStatus, RefreshBeforeTheTrayExistsDoesNothingAndLaterReachesIt) {
    TrayStatus status;
    status.request_menu_refresh();
    ScriptedTray tray;
    status.set_active_tray(&tray);
    status.request_menu_refresh();
    EXPECT_EQ(tray.rebuilds, 1);
}

TEST(TrayStatus, FailuresAreLoggedNotRaised) {
    LogCapture logs;
    TrayStatus status;
    ScriptedTray tray;
    tray.fail = true;
    status.set_active_tray(&tray);
    EXPECT_NO_THROW(status.request_menu_refresh());
    EXPECT_NO_THROW(status.notify_rate_limited());
    EXPECT_TRUE(logs.contains("[WARNING] request_menu_refresh failed: menu gone"));
    EXPECT_TRUE(logs.contains("rate-limit popup failed: no UI thread"));
}

TEST(TrayStatus, RateLimitAlertIsShownOnceAndKeptUntilATrayExists) {
    TrayStatus status;
    status.notify_rate_limited();  // during onboarding: nobody to show it
    EXPECT_FALSE(status.rate_limit_shown());
    ScriptedTray tray;
    status.set_active_tray(&tray);
    status.notify_rate_limited();
    status.notify_rate_limited();
    EXPECT_EQ(tray.alerts, 1);
    EXPECT_TRUE(status.rate_limit_shown());
}

TEST(TrayStatus, TranscribingFlagFollowsTheLastWrite) {
    TrayStatus status;
    EXPECT_FALSE(status.is_transcribing());
    status.set_transcribing(true);
    EXPECT_TRUE(status.is_transcribing());
    status.set_transcribing(false);
    EXPECT_FALSE(status.is_transcribing());
}

struct Precedence {
    OsKind os;
    bool transcribing, recording;
    std::string_view state, label;
};

class StatusDisplay : public ::testing::TestWithParam<Precedence> {};

TEST_P(StatusDisplay, PlatformDecidesWhichFlagWins) {
    const auto& p = GetParam();
    EXPECT_EQ(status_state(p.os, p.transcribing, p.recording), p.state);
    EXPECT_EQ(status_label(p.state), p.label);
}

INSTANTIATE_TEST_SUITE_P(
    TrayStatus, StatusDisplay,
    ::testing::Values(Precedence{OsKind::MacOS, true, true, STATE_TRANSCRIBING, "Transcribing..."},
                      Precedence{OsKind::Windows, true, true, STATE_RECORDING, "Recording..."},
                      Precedence{OsKind::Linux, true, true, STATE_RECORDING, "Recording..."},
                      Precedence{OsKind::MacOS, false, true, STATE_RECORDING, "Recording..."},
                      Precedence{OsKind::Windows, true, false, STATE_TRANSCRIBING,
                                 "Transcribing..."},
                      Precedence{OsKind::MacOS, false, false, STATE_IDLE, "Ready"},
                      Precedence{OsKind::Windows, false, false, STATE_IDLE, "Ready"}));

}  // namespace
}  // namespace quillet::testing
