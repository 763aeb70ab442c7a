/*
 * Checks that personal details in a text are swapped for numbered placeholders and can be put
 * back. Redaction runs in two layers: regular expressions first, then an entity recogniser that
 * sees the text with those placeholders already in it. Both layers fill one map from placeholder
 * to original, which reconstitute uses to restore the text. The recogniser is loaded on demand
 * through a function given to the Redactor, and the tests supply a fake there to control load
 * failures, errors during a pass and odd entities.
 */
#include <cstdlib>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text/redact.h"
#include "support/fake_recognizer.h"
#include "support/log_capture.h"

namespace quillet {
namespace {

using ::testing::ElementsAre;
using testing::FakeRecognizer;
using ::testing::Pair;

// Hands the Redactor a recogniser that the test keeps access to.
class Forwarding : public EntityRecognizer {
  public:
    explicit Forwarding(std::shared_ptr<FakeRecognizer> fake) : fake_(std::move(fake)) {}
    std::vector<Entity> predict_entities(const std::string& t, const std::vector<std::string>& l,
                                         double th) override {
        return fake_->predict_entities(t, l, th);
    }

  private:
    // Shared, because the Redactor owns the Forwarding object while the test goes on setting
    // phrases and reading the recorded arguments.
    std::shared_ptr<FakeRecognizer> fake_;
};

struct Harness {
    std::shared_ptr<FakeRecognizer> fake = std::make_shared<FakeRecognizer>();
    int loads = 0;
    std::string fail_with;  // when set, the loader throws it
    std::optional<std::filesystem::path> loaded_from;
    // The loader captures this, so a Harness must not be copied or moved: the function would still
    // point at the old object. Keeping redactor last means the members it uses are built before
    // it.
    Redactor redactor{[this](const std::optional<std::filesystem::path>& dir)
                          -> std::unique_ptr<EntityRecognizer> {
        // Counted before the throw below, so failed attempts are included in loads.
        ++loads;
        loaded_from = dir;
        if (!fail_with.empty())
            throw std::runtime_error(fail_with);
        return std::make_unique<Forwarding>(fake);
    }};
};

// No recogniser at all: the regular-expression layer alone.
Redactor regex_only() {
    return Redactor([](const auto&) -> std::unique_ptr<EntityRecognizer> {
        throw std::runtime_error("no model");
    });
}

struct PatternCase {
    // Becomes part of the GoogleTest name, so it must be unique in its list and use only letters,
    // digits and underscores.
    const char* name;
    std::string input;
    std::string expected;
    EntityMap map;
};

class RegexLayer : public ::testing::TestWithParam<PatternCase> {};

// Matches are replaced from the last to the first, which keeps the offsets of earlier ones valid.
// The last match of a kind therefore gets number 1: of two mobiles, the first in the text becomes
// [PHONE_2]. The expected maps list entries in the order they are made.
TEST_P(RegexLayer, MasksAndNumbersFromTheEnd) {
    const auto& c = GetParam();
    Redactor r = regex_only();
    auto [text, map] = r.redact_patterns(c.input);
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(map, c.map);
}

// A few cases fix rules that are easy to break. 0412345678 has ten digits and fits both the
// Medicare and the phone pattern over the same span, and phone wins. Digits and spaces follow
// Unicode, so full-width digits and a no-break space match, while letter ranges are ASCII only.
// The é in Zoé0412 is a word character, so no boundary precedes the number and it stays unmasked.
// State codes must be upper case. Matches that touch are both taken, and an invalid byte doesn't
// stop later matches.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegexLayer,
    ::testing::Values(
        PatternCase{"two_mobiles_numbered_from_the_end",
                    "Call 0412 345 678 or 0413 111 222",
                    "Call [PHONE_2] or [PHONE_1]",
                    {{"[PHONE_1]", "0413 111 222"}, {"[PHONE_2]", "0412 345 678"}}},
        PatternCase{"ten_digit_mobile_ties_with_medicare_and_phone_wins",
                    "ring 0412345678 now",
                    "ring [PHONE_1] now",
                    {{"[PHONE_1]", "0412345678"}}},
        PatternCase{"medicare_grouped_4_5_1",
                    "Medicare 2123 45670 1 on file",
                    "Medicare [MEDICARE_1] on file",
                    {{"[MEDICARE_1]", "2123 45670 1"}}},
        PatternCase{"international_and_landline",
                    "+61 2 9876 5432 or (03) 9123-4567",
                    "[PHONE_2] or [PHONE_1]",
                    {{"[PHONE_1]", "(03) 9123-4567"}, {"[PHONE_2]", "+61 2 9876 5432"}}},
        PatternCase{"international_mobile_in_every_usual_grouping",
                    "+61 412 345 678, +61-412-345-678 and +61412345678",
                    "[PHONE_3], [PHONE_2] and [PHONE_1]",
                    {{"[PHONE_1]", "+61412345678"},
                     {"[PHONE_2]", "+61-412-345-678"},
                     {"[PHONE_3]", "+61 412 345 678"}}},
        PatternCase{"email",
                    "write to jo.smith@clinic.com.au today",
                    "write to [EMAIL_1] today",
                    {{"[EMAIL_1]", "jo.smith@clinic.com.au"}}},
        PatternCase{"dates_slash_and_hyphen",
                    "seen 3/11/2024, due 14-02-25",
                    "seen [DATE_2], due [DATE_1]",
                    {{"[DATE_1]", "14-02-25"}, {"[DATE_2]", "3/11/2024"}}},
        PatternCase{"postcode_upper_case",
                    "Sydney NSW 2000",
                    "Sydney [POSTCODE_1]",
                    {{"[POSTCODE_1]", "NSW 2000"}}},
        PatternCase{"postcode_is_case_sensitive", "Sydney nsw 2000", "Sydney nsw 2000", {}},
        PatternCase{"mixed_prefixes_keep_their_own_counters",
                    "0412 345 678, NSW 2000, 0413 111 222",
                    "[PHONE_2], [POSTCODE_1], [PHONE_1]",
                    {{"[PHONE_1]", "0413 111 222"},
                     {"[POSTCODE_1]", "NSW 2000"},
                     {"[PHONE_2]", "0412 345 678"}}},
        PatternCase{"no_break_spaces_are_white_space",
                    "mob 0412\u00a0345\u00a0678",
                    "mob [PHONE_1]",
                    {{"[PHONE_1]", "0412\u00a0345\u00a0678"}}},
        PatternCase{"em_space_between_state_and_postcode",
                    "VIC\u20033000",
                    "[POSTCODE_1]",
                    {{"[POSTCODE_1]", "VIC\u20033000"}}},
        PatternCase{
            "full_width_digits_are_digits",
            "card \uff12\uff11\uff12\uff13 \uff14\uff15\uff16\uff17\uff10 \uff11",
            "card [MEDICARE_1]",
            {{"[MEDICARE_1]", "\uff12\uff11\uff12\uff13 \uff14\uff15\uff16\uff17\uff10 \uff11"}}},
        PatternCase{"devanagari_date",
                    "on \u0967\u0968/\u0966\u0969/\u0968\u0966\u0968\u096a",
                    "on [DATE_1]",
                    {{"[DATE_1]", "\u0967\u0968/\u0966\u0969/\u0968\u0966\u0968\u096a"}}},
        // A letter before the digits is a word character, so there is no boundary.
        PatternCase{
            "unicode_letter_blocks_the_word_boundary", "Zoé0412 345 678", "Zoé0412 345 678", {}},
        // Letter ranges stay ASCII: a Greek letter is neither in [A-Za-z] nor a boundary.
        PatternCase{"letter_ranges_are_ascii_only", "Ωmega@example.com", "Ωmega@example.com", {}},
        PatternCase{"touching_matches_are_both_taken",
                    "NSW 2000(02) 9876 5432",
                    "[POSTCODE_1][PHONE_1]",
                    {{"[PHONE_1]", "(02) 9876 5432"}, {"[POSTCODE_1]", "NSW 2000"}}},
        // A stray invalid byte must not stop the rest of the text being masked.
        PatternCase{"invalid_utf8_is_matched_around", "\xff call 0412 345 678",
                    "\xff call [PHONE_1]", {{"[PHONE_1]", "0412 345 678"}}},
        PatternCase{"blank_text_unchanged", " \n\t ", " \n\t ", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Redact, BlankTextNeverLoadsTheModel) {
    Harness h;
    // Blank input returns before the loader is reached, so no load failure can be recorded either.
    auto [text, map] = h.redactor.redact("   ");
    EXPECT_EQ(text, "   ");
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(h.loads, 0);
    EXPECT_FALSE(h.redactor.gliner_load_failed());
}

TEST(Redact, RecogniserCountersContinueFromTheRegexLayer) {
    Harness h;
    // The regex layer has already used PHONE_1 and PHONE_2, so the recogniser's phone entity
    // becomes PHONE_3; starting again at 1 would overwrite a stored original. PERSON has its own
    // counter. PHONE_3 enters the map before PERSON_1 because this layer also works from the end
    // of the text.
    h.fake->phrases = {{"Dr Smith's line", "phone number"}, {"Zoë Müller", "patient name"}};
    auto [text, map] =
        h.redactor.redact("Zoë Müller: call 0412 345 678 or 0413 111 222 or Dr Smith's line");
    EXPECT_EQ(text, "[PERSON_1]: call [PHONE_2] or [PHONE_1] or [PHONE_3]");
    EXPECT_THAT(
        map, ElementsAre(Pair("[PHONE_1]", "0413 111 222"), Pair("[PHONE_2]", "0412 345 678"),
                         Pair("[PHONE_3]", "Dr Smith's line"), Pair("[PERSON_1]", "Zoë Müller")));
    // The recogniser saw the text with the regex placeholders already in it.
    EXPECT_EQ(h.fake->last_text(), "Zoë Müller: call [PHONE_2] or [PHONE_1] or Dr Smith's line");
}

TEST(Redact, OffsetsAreCodePointsThroughMultiByteText) {
    Harness h;
    h.fake->phrases = {{"Ólafsdóttir", "doctor name"}, {"Amoxicillin", "medication name"}};
    // The doctor's name starts at code point 25 but at byte 29, because ë, ü and the dash take
    // more than one byte. Using one count as the other would cut in the wrong place.
    std::string input = "Zoë and Jürgen — seen by Ólafsdóttir 😀, given Amoxicillin.";
    auto [text, map] = h.redactor.redact(input);
    EXPECT_EQ(text, "Zoë and Jürgen — seen by [PERSON_1] 😀, given [MEDICATION_1].");
    auto [back, n] = reconstitute(text, map);
    EXPECT_EQ(back, input);
    EXPECT_EQ(n, 2u);
}

TEST(Redact, EntityThatIsAPlaceholderIsLeftAlone) {
    Harness h;
    // After the regex layer the text is "call [PHONE_1]", and the recogniser reports that
    // placeholder itself. Replacing it would store a placeholder as an original, and one restoring
    // pass would not bring the number back.
    h.fake->phrases = {{"[PHONE_1]", "phone number"}};
    auto [text, map] = h.redactor.redact("call 0412 345 678");
    EXPECT_EQ(text, "call [PHONE_1]");
    EXPECT_THAT(map, ElementsAre(Pair("[PHONE_1]", "0412 345 678")));
}

TEST(Redact, UnknownLabelsBecomeEntityAndLowScoresAreIgnored) {
    Harness h;
    // The label has no prefix of its own, so both spellings fall to ENTITY and share one counter,
    // numbered from the end. Bob scores 0.49, just under the threshold of 0.5, and stays in the
    // text.
    h.fake->phrases = {
        {"INS-1", "Insurance Number"}, {"INS-2", "insurance number"}, {"Bob", "person name", 0.49}};
    auto [text, map] = h.redactor.redact("INS-1 then INS-2 for Bob", {"insurance number"});
    EXPECT_EQ(text, "[ENTITY_2] then [ENTITY_1] for Bob");
    EXPECT_EQ(h.fake->last_labels(), std::vector<std::string>{"insurance number"});
    EXPECT_DOUBLE_EQ(h.fake->last_threshold(), 0.5);
}

TEST(Redact, NoLabelsMeansTheDefaultLabels) {
    Harness h;
    h.redactor.redact("some text");
    EXPECT_EQ(h.fake->last_labels(), DEFAULT_LABELS());
    EXPECT_EQ(DEFAULT_LABELS().size(), 11u);
}

TEST(Redact, PrefixMapIsCaseInsensitive) {
    struct Row {
        const char* label;
        const char* prefix;
    };
    // Several labels share a prefix and so a counter: patients and doctors are both PERSON, birth
    // and appointment dates both DATE.
    for (auto row :
         {Row{"Patient Name", "PERSON"}, Row{"doctor name", "PERSON"}, Row{"DATE OF BIRTH", "DATE"},
          Row{"appointment date", "DATE"}, Row{"street address", "ADDRESS"},
          Row{"medical record number", "MRN"}, Row{"medicare number", "MEDICARE"},
          Row{"medication name", "MEDICATION"}, Row{"email address", "EMAIL"},
          Row{"phone number", "PHONE"}, Row{"allergy", "ENTITY"}}) {
        EXPECT_EQ(prefix_for_label(row.label), row.prefix) << row.label;
    }
}

TEST(Redact, RecogniserThatThrowsLeavesTheRegexResult) {
    Harness h;
    testing::LogCapture logs;
    // The model loads and then fails while predicting. That costs only this pass, so the load
    // failure flag stays false and the regex result is returned with a warning.
    h.fake->throw_message = "tensor shape mismatch";
    auto [text, map] = h.redactor.redact("Bob on 0412 345 678");
    EXPECT_EQ(text, "Bob on [PHONE_1]");
    EXPECT_EQ(map.size(), 1u);
    EXPECT_TRUE(
        logs.contains("[WARNING] GLiNER pass failed (tensor shape mismatch) — "
                      "proceeding with regex-only redaction"));
    EXPECT_FALSE(h.redactor.gliner_load_failed());
}

TEST(Redact, FailureMidPassKeepsThePlaceholdersAlreadyMade) {
    Harness h;
    testing::LogCapture logs;
    // "Carol" (highest start) is replaced first; then a malformed entity stops the pass.
    h.fake->phrases = {{"Carol", "person name"}};
    // The end, 2, lies before the start, 4. In the text the recogniser sees, "Bob, [PHONE_1],
    // Carol", Carol starts at 16 and is handled first, so her placeholder and map entry must
    // survive the error that follows.
    h.fake->raw = {Entity{4, 2, "??", "person name", 0.9}};
    auto [text, map] = h.redactor.redact("Bob, 0412 345 678, Carol");
    EXPECT_EQ(text, "Bob, [PHONE_1], [PERSON_1]");
    EXPECT_THAT(map, ElementsAre(Pair("[PHONE_1]", "0412 345 678"), Pair("[PERSON_1]", "Carol")));
    EXPECT_TRUE(logs.contains("GLiNER pass failed ("));
}

TEST(Redact, OverlappingEntitiesNeverSpliceIntoAPlaceholder) {
    Harness h;
    // The spans 0 to 9 and 4 to 12 overlap on "Brown". The higher start goes first, giving "Ann
    // [ADDRESS_1]"; the span from 0 would now cut into that placeholder, so it is skipped despite
    // its better score. "Ann" stays visible, but the text can still be restored exactly.
    h.fake->raw = {Entity{0, 9, "Ann Brown", "person name", 0.9},
                   Entity{4, 12, "Brown St", "street address", 0.8}};
    auto [text, map] = h.redactor.redact("Ann Brown St");
    EXPECT_EQ(text, "Ann [ADDRESS_1]");
    auto [back, n] = reconstitute(text, map);
    EXPECT_EQ(back, "Ann Brown St");
}

TEST(Redact, LoadFailureIsPublishedAndRetriedUntilASuccessClearsIt) {
    Harness h;
    testing::LogCapture logs;
    h.fail_with = "gliner_config.json not found";
    EXPECT_FALSE(h.redactor.gliner_load_failed());
    auto [text, map] = h.redactor.redact("Bob on 0412 345 678");
    EXPECT_EQ(text, "Bob on [PHONE_1]");
    // The call still returned text, with Bob unmasked in it. This flag is how a caller learns that
    // the names were not looked for.
    EXPECT_TRUE(h.redactor.gliner_load_failed());
    EXPECT_EQ(h.redactor.gliner_load_error_detail(), "gliner_config.json not found");
    EXPECT_TRUE(logs.contains("[INFO] Loading GLiNER urchade/gliner_multi-v2.1 …"));
    EXPECT_TRUE(
        logs.contains("[ERROR] GLiNER load failed: gliner_config.json not found — "
                      "caller must refuse cloud LLM call"));

    // With no message set the loader succeeds. The next redact call tries again because no model
    // is held yet.
    h.fail_with.clear();
    h.fake->phrases = {{"Bob", "person name"}};
    auto [text2, map2] = h.redactor.redact("Bob on 0412 345 678");
    EXPECT_EQ(text2, "[PERSON_1] on [PHONE_1]");
    EXPECT_FALSE(h.redactor.gliner_load_failed());
    EXPECT_EQ(h.redactor.gliner_load_error_detail(), "");
    EXPECT_TRUE(logs.contains("[INFO] GLiNER loaded"));
    h.redactor.redact("Bob again, five words");
    // One failed load and one good one; the third call uses the model already held.
    EXPECT_EQ(h.loads, 2) << "a held model is never loaded again";
}

// Environment variables belong to the whole process, so both are put into a known state first and
// removed at the end. One unset and one already set show that a folder fills in HF_HOME but
// doesn't replace an existing TRANSFORMERS_CACHE. The loader receives the same folder.
TEST(Redact, ModelFolderPointsTheCacheOnlyWhenUnset) {
    ::unsetenv("HF_HOME");
    ::setenv("TRANSFORMERS_CACHE", "/already/set", 1);
    Harness h;
    h.redactor.redact("text", {}, std::filesystem::path("/models"));
    EXPECT_STREQ(std::getenv("HF_HOME"), "/models");
    EXPECT_STREQ(std::getenv("TRANSFORMERS_CACHE"), "/already/set");
    EXPECT_EQ(h.loaded_from, std::filesystem::path("/models"));
    ::unsetenv("HF_HOME");
    ::unsetenv("TRANSFORMERS_CACHE");
}

struct ReconstituteCase {
    const char* name;
    std::string text;
    EntityMap map;
    std::string expected;
    // Counts replacements made, not distinct placeholders: one entry used three times gives 3.
    size_t count;
};

class Reconstitute : public ::testing::TestWithParam<ReconstituteCase> {};

TEST_P(Reconstitute, PutsOriginalsBackInOnePass) {
    const auto& c = GetParam();
    auto [text, count] = reconstitute(c.text, c.map);
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(count, c.count);
}

// Placeholders must match exactly, so [person_1] or a missing bracket is left as it is. Inserted
// text is not searched again: when the original for [PERSON_1] is itself "[PERSON_2]", the result
// keeps "[PERSON_2]" and does not become Bob. Originals go in literally, so "$1" and a backslash
// are not read as replacement codes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reconstitute,
    ::testing::Values(ReconstituteCase{"empty_map", "[PERSON_1] stays", {}, "[PERSON_1] stays", 0},
                      ReconstituteCase{"longest_first",
                                       "[PERSON_10] met [PERSON_1]",
                                       {{"[PERSON_1]", "Ann"}, {"[PERSON_10]", "Jo"}},
                                       "Jo met Ann",
                                       2},
                      ReconstituteCase{"repeated_placeholder_counts_each",
                                       "[PERSON_1], [PERSON_1] and [PERSON_1]",
                                       {{"[PERSON_1]", "Ann"}},
                                       "Ann, Ann and Ann",
                                       3},
                      ReconstituteCase{"altered_placeholders_stay",
                                       "Person 1 and [person_1] and PERSON_1",
                                       {{"[PERSON_1]", "Ann"}},
                                       "Person 1 and [person_1] and PERSON_1",
                                       0},
                      ReconstituteCase{"replaced_text_is_not_rescanned",
                                       "[PERSON_1] and [PERSON_2]",
                                       {{"[PERSON_1]", "[PERSON_2]"}, {"[PERSON_2]", "Bob"}},
                                       "[PERSON_2] and Bob",
                                       2},
                      ReconstituteCase{"originals_with_special_characters_are_literal",
                                       "mail [EMAIL_1]",
                                       {{"[EMAIL_1]", "a.b+c$1\\d@x.com"}},
                                       "mail a.b+c$1\\d@x.com",
                                       1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillet
