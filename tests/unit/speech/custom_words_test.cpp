/*
 * Checks that build_prompt turns a word list into one line, with entries trimmed, blank ones
 * dropped, the rest joined by a comma and a space, and a full stop added. It takes a string vector
 * or the stored JSON value.
 */
#include "core/speech/custom_words.h"

#include <gtest/gtest.h>

namespace quillet::custom_words {
namespace {

struct PromptCase {
    const char* name;
    std::vector<std::string> words;
    std::string expected;
};

TEST(CustomWords, BuildPrompt) {
    const PromptCase cases[] = {
        {"empty list", {}, ""},
        {"only blanks", {"", "  ", "\t\n"}, ""},
        {"trimmed and joined", {"Vicryl", " AH Plus "}, "Vicryl, AH Plus."},
        {"blank entries dropped in place", {"a", " ", "b"}, "a, b."},
        {"order and duplicates kept", {"b", "a", "b"}, "b, a, b."},
        {"own period kept, final one added", {"Dr.", "etc."}, "Dr., etc.."},
        {"unicode spaces trimmed", {"\u00a0Ästhetik\u3000"}, "Ästhetik."},
        {"inner blanks kept", {"AH  Plus"}, "AH  Plus."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_prompt(c.words), c.expected) << c.name;
    }
}

TEST(CustomWords, BuildPromptFromStoredSetting) {
    using Json = nlohmann::ordered_json;
    EXPECT_EQ(build_prompt(Json()), "");  // key missing
    // A bare string is not read as a list of one word.
    EXPECT_EQ(build_prompt(Json("Vicryl")), "");
    EXPECT_EQ(build_prompt(Json::array()), "");
    // The number and the null are skipped, not turned into text, so two of four entries remain.
    EXPECT_EQ(build_prompt(Json::array({"Vicryl", 3, nullptr, " AH Plus"})), "Vicryl, AH Plus.");
}

}  // namespace
}  // namespace quillet::custom_words
