/*
 * Pins down the audit log: how entries are shaped, counted, capped, purged, updated and recovered
 * from a damaged file. The fixture gives each test a fresh directory and a fake clock, and the
 * tests compare what Audit returns with the JSON it leaves on disk. Entries are stored newest
 * first, so index 0 is the latest one added. Time moves only when a test advances the clock, which
 * makes the stamps and the seven-day boundary exact.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "core/records/audit.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

class AuditTest : public ::testing::Test {
  protected:
    testing::TempDir dir;
    testing::FakeClock clock;
    // Declared after dir and clock because its initialiser uses both; members are built in
    // declaration order.
    Audit audit{dir / "audit.json", clock};

    // Parses from disk on each call, so it shows what was saved rather than what Audit holds in
    // memory.
    Json file() const { return Json::parse(dir.read("audit.json")); }
};

TEST(AuditCounts, CategoriesFromPlaceholders) {
    EntityMap map = {{"[PERSON_1]", "Ann"},   {"[PERSON_2]", "Bob"}, {"[PHONE_1]", "0412"},
                     {"[EMAIL_1]", "a@b.co"}, {"[MED_CODE_3]", "x"}, {"[MRN]", "7"}};
    // A placeholder's category is its name without the trailing number: "[MED_CODE_3]" counts as
    // MED_CODE, keeping the inner underscore, and "[MRN]" counts under its full name. The two
    // PERSON entries add up to 2.
    Json counts = Audit::counts_from_map(map);
    EXPECT_EQ(counts,
              Json({{"PERSON", 2}, {"PHONE", 1}, {"EMAIL", 1}, {"MED_CODE", 1}, {"MRN", 1}}));
    EXPECT_EQ(Audit::format_counts(counts), "EMAIL×1 · MED_CODE×1 · MRN×1 · PERSON×2 · PHONE×1");
}

TEST(AuditCounts, FormatCounts) {
    struct Row {
        Json counts;
        const char* text;
    };
    // A null value reads like an empty object. Names sort by byte, so "B" comes before "b", and
    // the floating-point 2.0 prints as 2.
    for (const auto& row :
         {Row{Json::object(), "no redactions"}, Row{Json(), "no redactions"},
          Row{{{"PHONE", 1}, {"EMAIL", 1}, {"PERSON", 2}}, "EMAIL×1 · PERSON×2 · PHONE×1"},
          Row{{{"b", 1}, {"B", 3}, {"A", 2.0}}, "A×2 · B×3 · b×1"}}) {
        EXPECT_EQ(Audit::format_counts(row.counts), row.text) << row.counts.dump();
    }
}

TEST(AuditTimestamp, LocalMinutesWithLeadingZeros) {
    const char* old_tz = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Seconds and fractions are cut, not rounded: the first instant is 09:05:00.9, the second
    // 22:13:20. Zero stands for an unknown time.
    EXPECT_EQ(Audit::format_timestamp(1699952700.9), "2023-11-14 09:05");
    EXPECT_EQ(Audit::format_timestamp(1700000000.0), "2023-11-14 22:13");
    EXPECT_EQ(Audit::format_timestamp(0), "?");
    // An unset TZ has to be removed again, since setting it to an empty string is a different
    // state.
    if (old_tz) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST_F(AuditTest, EntryShapeWithAndWithoutOptionalFields) {
    auto stamp = audit.add_entry("  Ann on 0412 345 678 ", " [PERSON_1] on [PHONE_1] ",
                                 {{"[PHONE_1]", "0412 345 678"}, {"[PERSON_1]", "Ann"}}, "groq",
                                 "llama-3.3-70b", "watch");
    ASSERT_TRUE(stamp);
    clock.advance(5);
    AuditExtras extras;
    extras.recording_started_at = 1699999990.5;
    extras.recording_ended_at = 1700000001.0;
    extras.procedure_class = "root_canal";
    // An explicit false must still be written, as opposed to the field being left unset.
    extras.defaults_applied = false;
    extras.dismissed_fields = {"root_canal.tooth"};
    audit.add_entry("raw", "", {}, "", "", "pwa", extras);

    Json stored = file();
    ASSERT_EQ(stored.size(), 2u);
    // The first entry has no extras, and whole-object equality proves that their keys are absent
    // rather than null. The texts are trimmed, and the source "watch" is stored as "desktop".
    EXPECT_EQ(stored[1], Json::parse(R"({"timestamp": 1700000000.0,
        "raw_text": "Ann on 0412 345 678", "redacted_text": "[PERSON_1] on [PHONE_1]",
        "counts": {"PHONE": 1, "PERSON": 1}, "redaction_count": 2, "provider": "groq",
        "model": "llama-3.3-70b", "source": "desktop"})"));
    EXPECT_EQ(stored[0], Json::parse(R"({"timestamp": 1700000005.0, "raw_text": "raw",
        "redacted_text": "", "counts": {}, "redaction_count": 0, "provider": "", "model": "",
        "source": "pwa", "recording_started_at": 1699999990.5,
        "recording_ended_at": 1700000001.0, "procedure_class": "root_canal",
        "defaults_applied": false, "dismissed_fields": ["root_canal.tooth"]})"));
    EXPECT_EQ(Audit::format_counts(stored[0]["counts"]), "no redactions");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "audit.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AuditTest, BlankTranscriptAddsNothing) {
    // The raw text alone decides: a redacted text and a filled map do not save a blank transcript.
    EXPECT_FALSE(audit.add_entry(" \n", "x", {{"[PERSON_1]", "A"}}));
    EXPECT_FALSE(std::filesystem::exists(dir / "audit.json"));
}

TEST_F(AuditTest, TwentyFirstEntryDropsTheOldestAndSevenDaysPurge) {
    // Entry i is stamped start + i, and the loop leaves the clock at start + 21. The cap of 20
    // drops "entry 0".
    for (int i = 0; i < 21; ++i) {
        audit.add_entry("entry " + std::to_string(i), "", {});
        clock.advance(1);
    }
    Json stored = file();
    ASSERT_EQ(stored.size(), 20u);
    EXPECT_EQ(stored[0]["raw_text"], "entry 20");
    EXPECT_EQ(stored[19]["raw_text"], "entry 1");

    // This brings the clock to start + 604801, and an age of exactly 604800 seconds is still kept.
    // One second more drops "entry 1".
    clock.advance(604800 - 20);  // "entry 1" (written at start + 1) is exactly seven days old
    EXPECT_EQ(audit.get_recent().size(), 20u);
    clock.advance(1);
    auto recent = audit.get_recent();
    EXPECT_EQ(recent.size(), 19u);
    EXPECT_EQ(file().size(), 19u) << "the listing writes the purged list back";
    EXPECT_EQ(audit.get_recent(5).size(), 5u);
}

TEST_F(AuditTest, UpdateEntryMatchesWithinAMillisecond) {
    auto stamp = audit.add_entry("raw text", "red", {});
    ASSERT_TRUE(stamp);
    const std::string before = dir.read("audit.json");
    // Two milliseconds off is no match, while the half millisecond used further down is.
    EXPECT_FALSE(audit.update_entry(*stamp + 0.002, {{"source", "pwa"}}));
    EXPECT_EQ(dir.read("audit.json"), before) << "no match writes nothing";
    // An empty set of changes reports false even though the stamp matches.
    EXPECT_FALSE(audit.update_entry(*stamp, Json::object()));

    EXPECT_TRUE(
        audit.update_entry(*stamp - 0.0005, {{"source", "pwa"},
                                             {"procedure_classes", {"root_canal", "restorative"}},
                                             {"dismissed_fields", Json::array()},
                                             {"cleaned_text", "Note."}}));
    Json entry = file()[0];
    EXPECT_EQ(entry["source"], "pwa");
    EXPECT_EQ(entry["procedure_classes"], Json({"root_canal", "restorative"}));
    EXPECT_EQ(entry["dismissed_fields"], Json::array());
    EXPECT_EQ(entry["cleaned_text"], "Note.");
    EXPECT_EQ(entry["raw_text"], "raw text");
    EXPECT_DOUBLE_EQ(entry["timestamp"].get<double>(), *stamp);
}

TEST_F(AuditTest, UpdateEntryFindsAnOlderEntryAndDoesNotPurge) {
    auto first = audit.add_entry("first", "", {});
    clock.advance(0.5);
    audit.add_entry("second", "", {});
    clock.advance(604800 * 2);
    // Both entries are two weeks old by now, so get_recent would drop them; the update must leave
    // them in place.
    EXPECT_TRUE(audit.update_entry(*first, {{"cleaned_text", "x"}}));
    Json stored = file();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1]["cleaned_text"], "x");
}

TEST_F(AuditTest, NonArrayOrBrokenFileIsTreatedAsEmpty) {
    // A JSON object, a truncated array and a bare null take the same path: a logged failure and an
    // empty list. The next add then replaces the bad content with a one-entry array.
    for (const char* bad : {R"({"entries": []})", "[{", "null"}) {
        testing::LogCapture logs;
        dir.write("audit.json", bad);
        EXPECT_TRUE(audit.get_recent().empty()) << bad;
        EXPECT_TRUE(logs.contains("audit load failed (")) << bad;
        audit.add_entry("after", "", {});
        EXPECT_EQ(file().size(), 1u) << bad;
    }
}

TEST_F(AuditTest, ClearAll) {
    audit.add_entry("x", "", {});
    audit.clear_all();
    EXPECT_EQ(dir.read("audit.json"), "[]\n");
}

}  // namespace
}  // namespace quillet
