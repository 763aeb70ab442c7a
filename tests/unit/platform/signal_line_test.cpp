/*
 * Checks the log line that format_signal_line builds in a caller's buffer, against fixed instants,
 * the C library's calendar and the real logger's layout. The helper line_for turns buffer and
 * returned length into a string, so most tests compare whole lines, newline included. The last
 * test calls the formatter directly, because there the bytes beyond the given size matter.
 */
#include <ctime>
#include <random>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "core/util/logging.h"
#include "platform/termination.h"
#include "support/log_capture.h"

namespace quillet::platform {
namespace {

std::string line_for(long long epoch_ms, long offset_s, const char* message = "m") {
    char buf[160];
    std::size_t len = format_signal_line(buf, sizeof buf, epoch_ms, offset_s, message);
    // The string is built from the returned length, so no terminating NUL is needed in buf.
    return std::string(buf, len);
}

TEST(SignalLine, KnownInstants) {
    struct Case {
        long long epoch_ms;
        long offset_s;
        std::string expected;
    };
    const Case cases[] = {
        {1797240601123LL, 0, "2026-12-14 09:30:01,123 [INFO] m\n"},
        {1797240601123LL, 3600, "2026-12-14 10:30:01,123 [INFO] m\n"},
        // West of UTC across midnight and the year.
        {1798761600005LL, -3600, "2026-12-31 23:00:00,005 [INFO] m\n"},
        // East of UTC across midnight; half-hour zone.
        {1798759800000LL, 19800, "2027-01-01 05:00:00,000 [INFO] m\n"},
        {1709208000000LL, 0, "2024-02-29 12:00:00,000 [INFO] m\n"},  // leap day
        {0, 0, "1970-01-01 00:00:00,000 [INFO] m\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(line_for(c.epoch_ms, c.offset_s), c.expected) << c.epoch_ms;
    }
}

TEST(SignalLine, AgreesWithTheCalendarOverManyInstants) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<long long> when(0, 4102444800000LL);  // up to 2100
    std::uniform_int_distribution<long> offset(-12 * 3600, 14 * 3600);
    for (int i = 0; i < 5000; ++i) {
        long long ms = when(rng);
        // Integer division rounds toward zero to a quarter hour: 5000 becomes 4500 and -5000
        // becomes -4500.
        long off = offset(rng) / 900 * 900;
        // Shifting the instant by the offset lets gmtime_r yield local fields without touching TZ.
        std::time_t t = static_cast<std::time_t>(ms / 1000 + off);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char expected[64];
        std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &tm);
        char millis[8];
        std::snprintf(millis, sizeof millis, ",%03lld", ms % 1000);
        ASSERT_EQ(line_for(ms, off), std::string(expected) + millis + " [INFO] m\n")
            << ms << " " << off;
    }
}

TEST(SignalLine, SameLayoutAsTheLogger) {
    testing::LogCapture logs;
    logging::get()->info("SIGTERM received \u2014 shutting down");
    std::string logged = logs.lines().at(0) + "\n";
    std::string ours = line_for(1797240601123LL, 0, "SIGTERM received \u2014 shutting down");
    // The two stamps differ, since the logger uses its own time, so only the captured message is
    // compared.
    std::regex layout(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[INFO\] (.*)\n)");
    std::smatch a, b;
    ASSERT_TRUE(std::regex_match(logged, a, layout)) << logged;
    ASSERT_TRUE(std::regex_match(ours, b, layout)) << ours;
    EXPECT_EQ(a[1].str(), b[1].str());
}

TEST(SignalLine, NeverWritesPastTheBuffer) {
    char buf[12];
    std::memset(buf, '#', sizeof buf);
    // The size passed is 10 of 12 bytes: the date fills it exactly, and the two '#' after it must
    // survive.
    std::size_t len = format_signal_line(buf, 10, 1797240601123LL, 0, "long message");
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(std::string(buf, 10), "2026-12-14");
    EXPECT_EQ(buf[10], '#');
    EXPECT_EQ(buf[11], '#');
}

}  // namespace
}  // namespace quillet::platform
