// Typed reads of values a hand-edited file can hold, and the one reading of the recording
// rate.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/settings/config.h"
#include "support/log_capture.h"

namespace quillet {
namespace {

using testing::LogCapture;

TEST(ConfigGetInt, NumbersBeyondTheRangeOfLongLongGetTheDefault) {
    // Fractions are cut towards zero, so -42.9 gives -42. The double 9223372036854775808.0 is
    // 2^63, one past the largest long long. That largest value itself rounds to 2^63 as a double,
    // so a check against it must exclude equality. -9223372036854777856.0 is the next double below
    // the smallest long long. The text "12" is not converted.
    struct Case {
        Json value;
        long long expected;
    } cases[] = {
        {Json(42), 42},
        {Json(-7), -7},
        {Json(42.9), 42},
        {Json(-42.9), -42},
        {Json(9.2e18), 9200000000000000000LL},
        {Json(-9223372036854775807LL - 1), std::numeric_limits<long long>::min()},
        {Json(9223372036854775807ULL), std::numeric_limits<long long>::max()},
        {Json(9223372036854775808ULL), -5},
        {Json(18446744073709551615ULL), -5},
        {Json(9223372036854775808.0), -5},
        {Json(-9223372036854777856.0), -5},
        {Json(1e20), -5},
        {Json(-1e20), -5},
        {Json(std::nan("")), -5},
        {Json("12"), -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        Config config;
        config.set("n", c.value);
        // The default -5 is not the proper reading of any row, so getting it means the value was
        // refused.
        EXPECT_EQ(config.get_int("n", -5), c.expected);
    }
}

// Every reader takes the rate from here: outside 8000..48000 Hz, or not whole, a dictation
// came out as "too short" (0 Hz, 1e20) or as gigabytes of audio (1e9, -1 taken as unsigned).
TEST(RecordingSampleRate, AWholeNumberOfHertzInRangeOrTheDefaultWithAWarning) {
    // Both limits are included, and 7999 and 48001 fall just outside. A floating value passes if
    // it is whole, as 44100.0 is. Text is refused even when it spells a good rate.
    struct Case {
        Json value;
        int expected;
        // This is the value as JSON, so text keeps its quotes and 1e9 reads 1000000000.0.
        const char* shown;  // in the warning; null when none is due
    } cases[] = {
        {Json(16000), 16000, nullptr},
        {Json(8000), 8000, nullptr},
        {Json(48000), 48000, nullptr},
        {Json(44100.0), 44100, nullptr},
        {Json(22050U), 22050, nullptr},
        {Json(7999), 16000, "7999"},
        {Json(48001), 16000, "48001"},
        {Json(0), 16000, "0"},
        {Json(-1), 16000, "-1"},
        {Json(1e9), 16000, "1000000000.0"},
        {Json(1e20), 16000, "1e+20"},
        {Json(16000.5), 16000, "16000.5"},
        {Json("44100"), 16000, "\"44100\""},
        {Json(true), 16000, "true"},
        {Json(nullptr), 16000, "null"},
        {Json::array({44100}), 16000, "[44100]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        Config config;
        config.set("sample_rate", c.value);
        LogCapture logs;
        EXPECT_EQ(recording_sample_rate(config), c.expected);
        if (c.shown) {
            EXPECT_TRUE(logs.contains(std::string("[WARNING] sample_rate ") + c.shown +
                                      " is not a whole number of hertz from 8000 to 48000; "
                                      "recording at 16000 Hz"))
                << logs.all();
        } else {
            // A good rate must log nothing at all, not merely no warning about the rate.
            EXPECT_TRUE(logs.lines().empty()) << logs.all();
        }
    }
}

TEST(RecordingSampleRate, AnAbsentKeyIsTheDefaultSilently) {
    // Nothing has been set here. A key that is present but null does draw a warning, as the table
    // above shows.
    Config config;
    LogCapture logs;
    EXPECT_EQ(recording_sample_rate(config), DEFAULT_SAMPLE_RATE);
    EXPECT_TRUE(logs.lines().empty()) << logs.all();
}

// The rate is read at every key press: the log names each bad value once, not each time.
TEST(RecordingSampleRate, EachBadValueIsNamedOnce) {
    Config config;
    LogCapture logs;
    auto warnings = [&] {
        int n = 0;
        for (const auto& line : logs.lines())
            n += line.find("[WARNING] sample_rate ") != std::string::npos;
        return n;
    };
    config.set("sample_rate", 1e9);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(recording_sample_rate(config), 16000);
    EXPECT_EQ(warnings(), 1);
    config.set("sample_rate", -1);
    EXPECT_EQ(recording_sample_rate(config), 16000);
    EXPECT_EQ(warnings(), 2);
    // This value was already named before -1 came in between, so the count stays at 2. Remembering
    // only the latest bad value would warn a third time.
    config.set("sample_rate", 1e9);
    EXPECT_EQ(recording_sample_rate(config), 16000);
    config.set("sample_rate", 44100);
    EXPECT_EQ(recording_sample_rate(config), 44100);
    EXPECT_EQ(warnings(), 2) << logs.all();
}

TEST(RecordingSampleRate, ALongValueIsCutInTheLog) {
    Config config;
    config.set("sample_rate", std::string(5000, '9'));
    LogCapture logs;
    EXPECT_EQ(recording_sample_rate(config), 16000);
    const std::string all = logs.all();
    // The limit of 40 characters includes the opening quote, which leaves room for 39 nines before
    // the dots.
    EXPECT_NE(all.find("sample_rate \"" + std::string(39, '9') + "... is not"), std::string::npos)
        << all;
    // Looks through the whole log, so the long value may not turn up in full in some other line
    // either.
    EXPECT_EQ(all.find(std::string(41, '9')), std::string::npos);
}

}  // namespace
}  // namespace quillet
