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

// Puts logging back on standard output however the test ends, so no later test logs into a
// file of a removed temporary folder.
struct BackToStandardOutput {
    ~BackToStandardOutput() { logging::init({}); }
};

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
    BackToStandardOutput reset;
    testing::TempDir dir;
    std::filesystem::path log = dir.path() / "Δημήτρης" / "quillet.log";
    dir.write("Δημήτρης/quillet.log", "a line of the last run\n");
    std::filesystem::permissions(log, std::filesystem::perms(0644));
    logging::init(log);
    logging::get("config")->info("first");
    // It quotes dictations: only its owner may read it, whatever it was before.
    EXPECT_EQ(std::filesystem::status(log).permissions(), std::filesystem::perms(0600));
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
}

TEST(Logging, MissingFoldersAreMadeAndAnUnusablePathIsNamedWithTheReason) {
    BackToStandardOutput reset;
    testing::TempDir dir;
    std::filesystem::path deep = dir.path() / "new" / "logs" / "quillet.log";
    logging::init(deep);
    logging::get()->info("here");
    EXPECT_TRUE(read_all(deep).ends_with("[INFO] here\n"));
    EXPECT_EQ(std::filesystem::status(deep).permissions(), std::filesystem::perms(0600));

    std::filesystem::path folder = dir.path() / "taken";
    std::filesystem::create_directories(folder);
    try {
        logging::init(folder);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(folder.string()), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos) << e.what();
    }
}

// A full disk fails a write: the failure is reported (spdlog prints it on standard error),
// not swallowed.
TEST(Logging, AFailedWriteIsReported) {
    BackToStandardOutput reset;
    ASSERT_EQ(::access("/dev/full", W_OK), 0) << "this test writes to /dev/full";
    std::string reported;
    logging::init("/dev/full");
    auto logger = logging::get("disk");
    logger->set_error_handler([&](const std::string& message) { reported = message; });
    logger->info("lost");
    EXPECT_NE(reported.find("cannot write to the log file"), std::string::npos) << reported;
    logger->set_error_handler(nullptr);
    EXPECT_EQ(std::filesystem::status("/dev/full").permissions() & std::filesystem::perms(0066),
              std::filesystem::perms(0066))
        << "the device's mode was changed";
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
