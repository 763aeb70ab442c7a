#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/util/logging.h"
#include "core/util/status_line.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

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

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The file of a run: emptied at start, every line flushed at once, and written in append
// mode, so a line that the termination handler appends through its own descriptor is never
// overwritten by the next one of ours.
TEST(Logging, TheLogFileStartsEmptyAndKeepsLinesAppendedBesideIt) {
    testing::TempDir dir;
    std::filesystem::path log = dir.path() / "Δημήτρης" / "quillet.log";
    dir.write("Δημήτρης/quillet.log", "a line of the last run\n");
    logging::init(log);
    logging::get("config")->info("first");
    std::string after_first = read_all(log);
    EXPECT_TRUE(after_first.ends_with("[INFO] first\n")) << after_first;
    EXPECT_EQ(after_first.find("last run"), std::string::npos);

    int other = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::write(other, "beside\n", 7), 7);
    ::close(other);
    logging::get("config")->info("second");
    std::string contents = read_all(log);
    EXPECT_EQ(contents.substr(after_first.size(), 7), "beside\n");
    EXPECT_TRUE(contents.ends_with("[INFO] second\n")) << contents;
    logging::init({});
}

TEST(Logging, AFileThatCannotBeOpenedIsNamedWithTheReason) {
    testing::TempDir dir;
    std::filesystem::path log = dir.path() / "missing" / "quillet.log";
    try {
        logging::init(log);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(log.string()), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
            << e.what();
    }
    logging::init({});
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
