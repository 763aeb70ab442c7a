#include <regex>

#include <gtest/gtest.h>

#include "core/util/logging.h"
#include "core/util/status_line.h"
#include "support/log_capture.h"

namespace quillet {
namespace {

TEST(Logging, LineLayoutHasCommaMillisecondsAndUpperCaseLevels) {
    testing::LogCapture capture;
    logging::get("config")->info("hello");
    logging::get("recorder")->warn("careful");
    logging::get()->error("broken");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    std::regex layout(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[(INFO|WARNING|ERROR)\] .+$)");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, layout)) << line;
    EXPECT_TRUE(lines[0].ends_with("[INFO] hello"));
    EXPECT_TRUE(lines[1].ends_with("[WARNING] careful"));
    EXPECT_TRUE(lines[2].ends_with("[ERROR] broken"));
}

TEST(Logging, ChildLoggersAreNamedUnderQuillet) {
    EXPECT_EQ(logging::get()->name(), "quillet");
    EXPECT_EQ(logging::get("watchdog")->name(), "quillet.watchdog");
    EXPECT_EQ(logging::get("watchdog"), logging::get("watchdog"));
}

TEST(Logging, DebugIsBelowTheDefaultLevel) {
    testing::LogCapture capture;
    logging::get("config")->debug("hidden");
    EXPECT_TRUE(capture.lines().empty());
}

TEST(Logging, HexCodesHaveAtLeastTwoUpperCaseDigits) {
    EXPECT_EQ(logging::hex_code(0x3D), "0x3D");
    EXPECT_EQ(logging::hex_code(9), "0x09");
    EXPECT_EQ(logging::hex_code(0x1A5), "0x1A5");
}

TEST(StatusLine, ProgressLinesEndWithoutNewlineAndFinishedLinesWithOne) {
    std::ostringstream out;
    StatusLine line(out);
    line.progress("Recording...");
    line.show(">> done");
    EXPECT_EQ(out.str(), "\r\x1b[KRecording...\r\x1b[K>> done\n");
}

}  // namespace
}  // namespace quillet
