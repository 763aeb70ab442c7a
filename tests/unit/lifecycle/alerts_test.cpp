#include "core/lifecycle/alerts.h"

#include <gtest/gtest.h>

#include "app/console_shell.h"
#include "support/recording_shell.h"
#include "support/log_capture.h"

namespace quillet::lifecycle {
namespace {

TEST(Alerts, ExactTextsUnderTheProgramTitle) {
    testing::RecordingShell shell;
    alert_no_mic(shell);
    alert_no_api_key(shell);
    alert_broken_config(shell, "/home/u/.config/quillet/config.json.broken-20261214-093001");
    auto calls = shell.calls();
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& c : calls) {
        EXPECT_EQ(c.kind, "alert");
        EXPECT_EQ(c.title, "Quillet");
    }
    EXPECT_EQ(calls[0].message, "No microphone detected \u2014 recording will not work.");
    EXPECT_EQ(calls[1].message,
              "No Groq API key configured.\n"
              "\n"
              "Get a free key at https://console.groq.com/keys\n"
              "then enter it via the Quillet tray menu.");
    EXPECT_NE(
        calls[2].message.find("\n/home/u/.config/quillet/config.json.broken-20261214-093001\n"),
        std::string::npos);
}

TEST(ConsoleShell, AlertBecomesOneWarningLine) {
    testing::LogCapture logs;
    app::ConsoleShell shell;
    alert_no_api_key(shell);
    shell.notify("Quillet", "Copied", "two\nlines");
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[WARNING] Alert: Quillet: No Groq API key configured. Get a free "
                            "key at https://console.groq.com/keys then enter it via the Quillet "
                            "tray menu."),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("[INFO] Notification: Quillet \u2014 Copied: two lines"),
              std::string::npos)
        << lines[1];
}

// The console shows a page it cannot open; the address comes from the settings
// (groq_console_url), so it is shown like every other settings URL.
TEST(ConsoleShell, UrlToOpenIsShownWithoutCredentialsOnOneLine) {
    testing::LogCapture logs;
    app::ConsoleShell shell;
    shell.open_url("https://console.groq.com/keys");
    shell.open_url("https://me:s3/cr3t@keys.example.org/k");
    shell.open_url("https://keys.example.org\r\n[ERROR] forged");
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 3u) << logs.all();
    EXPECT_TRUE(lines[0].ends_with("[INFO] Open in a browser: https://console.groq.com/keys"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with("[INFO] Open in a browser: https://***@keys.example.org/k"))
        << lines[1];
    EXPECT_TRUE(lines[2].ends_with(
        "[INFO] Open in a browser: https://keys.example.org\\r\\n[ERROR] forged"))
        << lines[2];
}

}  // namespace
}  // namespace quillet::lifecycle
