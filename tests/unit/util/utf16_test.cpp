/*
 * Checks conversion between UTF-8 and UTF-16, including malformed input, and how often a retry
 * loop calls and waits. Valid text must survive both directions, while broken input turns into
 * U+FFFD and so is tested one way only. The retry tests pass in a fake clock and read the waits
 * from the time it has advanced.
 */
#include <gtest/gtest.h>

#include "core/util/retry.h"
#include "core/util/utf16.h"
#include "support/fake_clock.h"

namespace quillet {
namespace {

TEST(Utf16, ValidTextRoundTripsWithSurrogatePairsForAstralCharacters) {
    struct Case {
        const char* what;
        std::string utf8;
        std::u16string utf16;
    };
    // U+1F44D less 0x10000 is 0xF44D: its upper bits 0x3D give D83D and its low ten bits 0x4D give
    // DC4D. The NUL case passes explicit lengths because a plain literal would end at the NUL.
    const std::vector<Case> cases = {
        {"empty", "", u""},
        {"ascii", "hello, world", u"hello, world"},
        {"latin and cyrillic", "caf\xC3\xA9 \xD0\xBF\xD1\x80\xD0\xB8",
         u"caf\u00E9 \u043F\u0440\u0438"},
        {"cjk", "\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
        {"emoji needs a pair", "ok \xF0\x9F\x91\x8D", u"ok \xD83D\xDC4D"},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
        {"nul inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::utf8_to_utf16(c.utf8), c.utf16) << c.what;
        EXPECT_EQ(text::utf16_to_utf8(c.utf16), c.utf8) << c.what;
    }
}

TEST(Utf16, BrokenUtf8BecomesReplacementCharactersAndKeepsTheRest) {
    struct Case {
        const char* what;
        std::string utf8;
        std::u16string utf16;
    };
    // A complete but forbidden sequence yields one U+FFFD, not one per byte: the four bytes of F4
    // 90 80 80 become a single character. A cut sequence must not swallow the ASCII byte after it.
    const std::vector<Case> cases = {
        {"stray continuation byte", "a\x80z", u"a\uFFFDz"},
        {"truncated at the end", "a\xE6\x97", u"a\uFFFD"},
        {"sequence cut by ascii", "a\xE6z", u"a\uFFFDz"},
        {"overlong slash", "\xC0\xAF", u"\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD"},
        {"invalid lead byte", "\xFFok", u"\uFFFDok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::utf8_to_utf16(c.utf8), c.utf16) << c.what;
}

TEST(Utf16, UnpairedSurrogatesBecomeReplacementCharacters) {
    EXPECT_EQ(text::utf16_to_utf8(u"a\xD83Dz"), "a\xEF\xBF\xBDz");                // lone high
    EXPECT_EQ(text::utf16_to_utf8(u"a\xDC4D"), "a\xEF\xBF\xBD");                  // lone low
    EXPECT_EQ(text::utf16_to_utf8(u"\xD83D"), "\xEF\xBF\xBD");                    // high at the end
    EXPECT_EQ(text::utf16_to_utf8(u"\xDC4D\xD83D"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // reversed
}

TEST(Retry, StopsAtTheFirstSuccessAndWaitsOnlyBetweenFailures) {
    testing::FakeClock clock;
    int calls = 0;
    double start = clock.monotonic();
    EXPECT_TRUE(retry([&] { return ++calls == 3; }, 5, 0.01, clock));
    EXPECT_EQ(calls, 3);
    // Three calls have two gaps, so 2 * 0.01 s passes; the tolerance covers floating-point
    // rounding.
    EXPECT_NEAR(clock.monotonic() - start, 0.02, 1e-9);
}

TEST(Retry, GivesUpAfterTheLastAttemptWithoutAFinalWait) {
    testing::FakeClock clock;
    int calls = 0;
    double start = clock.monotonic();
    // The condition is never true but still counts calls: four attempts leave three waits, 0.03 s.
    EXPECT_FALSE(retry([&] { return ++calls < 0; }, 4, 0.01, clock));
    EXPECT_EQ(calls, 4);
    EXPECT_NEAR(clock.monotonic() - start, 0.03, 1e-9);
}

}  // namespace
}  // namespace quillet
