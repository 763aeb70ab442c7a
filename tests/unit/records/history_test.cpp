/*
 * Runs History against a real file in a temporary directory, with a fake clock that the tests move
 * by hand, so ages and stored bytes are exact. Most tests call add_entry and then look at the
 * outcome through get_recent, or straight from history.json where the stored form matters. The two
 * views differ: get_recent sorts, purges and may write the purged list back, so a test that checks
 * bytes depends on which call came before. Failure cases capture the log too, since a lost entry
 * shows as an empty result and a log line, not as an exception.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/records/history.h"
#include "core/util/atomic_file.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/nested_json.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

const std::string FIVE = "one two three four five";

// The order of the members matters: C++ initialises them as declared, and history is built from
// dir and clock, so both must stand above it. Advancing clock later changes what this same History
// sees as now.
class HistoryTest : public ::testing::Test {
  protected:
    testing::TempDir dir;
    testing::FakeClock clock;
    History history{dir / "history.json", clock};

    // Reads the disk directly, with none of the sorting or purging of get_recent, so it shows what
    // was really stored.
    Json file() const { return Json::parse(dir.read("history.json")); }
    // Matches on the prefix alone, because the rest of the name varies. Directory order is
    // unspecified, so callers check that exactly one path came back before using it.
    std::vector<std::filesystem::path> aside() const {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            if (e.path().filename().string().starts_with("history.json.broken-")) {
                out.push_back(e.path());
            }
        }
        return out;
    }
};

TEST(HistoryFilter, ShouldRecord) {
    struct Row {
        std::string text;
        bool expected;
    };
    // The boundary is five words: four are refused, five are recorded, and blanks at the ends add
    // nothing to the count. No-break spaces do separate words. The last row opens like a refused
    // phrase, yet its eight words are recorded.
    for (const auto& row : {
             Row{"Thank you.", false},
             Row{"Thanks for watching!", false},
             Row{"  thanks for watching!!  ", false},
             Row{"Bye?", false},
             Row{"...", false},
             Row{"", false},
             Row{" \t\n", false},
             Row{"one two three four", false},
             Row{FIVE, true},
             Row{"  " + FIVE + "  ", true},
             Row{"one\u00a0two\u00a0three\u00a0four\u00a0five", true},
             Row{"one two three four\u200bfive", false},  // zero-width space joins words
             Row{"Thank you for watching, see you next week", true},
         }) {
        EXPECT_EQ(History::should_record(row.text), row.expected) << row.text;
    }
}

TEST_F(HistoryTest, AddEntryWritesTheExactLayoutOwnerOnlyAndReportsItsTimestamp) {
    auto stamp = history.add_entry("  Zoë said one two three four  ", "desktop");
    ASSERT_TRUE(stamp.has_value());
    EXPECT_DOUBLE_EQ(*stamp, clock.now());
    // The stored text has lost its outer blanks, so the count is 6; ë is written as itself, not as
    // an escape, and the whole-second timestamp keeps its ".0".
    EXPECT_EQ(
        dir.read("history.json"),
        "[\n  {\n    \"timestamp\": 1700000000.0,\n    \"raw_text\": \"Zoë said one two three "
        "four\",\n    \"word_count\": 6,\n    \"source\": \"desktop\"\n  }\n]\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "history.json").c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also carries, leaving only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HistoryTest, FilteredTextTouchesNoFile) {
    EXPECT_FALSE(history.add_entry("Thank you."));
    EXPECT_FALSE(std::filesystem::exists(dir / "history.json"));
}

TEST_F(HistoryTest, SourceIsDesktopUnlessPwa) {
    history.add_entry(FIVE, "pwa");
    // Results come newest first by timestamp, so the two entries need different times for the
    // indexes below to be certain.
    clock.advance(1);
    history.add_entry(FIVE, "smartwatch");
    auto recent = history.get_recent();
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0]["source"], "desktop");
    EXPECT_EQ(recent[1]["source"], "pwa");
}

TEST_F(HistoryTest, FiftyFirstEntryDropsTheOldest) {
    // Entries 0 to 50 make 51, one over the limit of 50, so number 0 goes. Stored newest first,
    // number 50 is at index 0 and number 1 at index 49. Each text has five words, or the filter
    // would refuse it.
    for (int i = 0; i < 51; ++i) {
        history.add_entry("dictation number " + std::to_string(i) + " goes here");
        clock.advance(1);
    }
    Json stored = file();
    ASSERT_EQ(stored.size(), 50u);
    EXPECT_EQ(stored[0]["raw_text"], "dictation number 50 goes here");
    EXPECT_EQ(stored[49]["raw_text"], "dictation number 1 goes here");
    EXPECT_EQ(history.get_recent(3).size(), 3u);
}

TEST_F(HistoryTest, SevenDayPurgeRewritesTheFile) {
    history.add_entry("old dictation one two three");
    clock.advance(3600);
    history.add_entry("new dictation one two three");
    // The first entry is now 3600 + 601200 = 604800 seconds old, exactly seven days. One more
    // second makes it 604801 and purges it, while the second entry is only 601201 seconds old.
    clock.advance(604800 - 3600);
    EXPECT_EQ(history.get_recent().size(), 2u) << "exactly seven days old is kept";
    clock.advance(1);
    auto recent = history.get_recent();
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0]["raw_text"], "new dictation one two three");
    // Reading the file itself shows that get_recent wrote the purge to disk and did not just hide
    // the entry.
    EXPECT_EQ(file().size(), 1u);
}

TEST_F(HistoryTest, EntriesWithoutTimestampsArePurgedAndOrderIsByTimestamp) {
    // Both stamps lie 1000 and 500 seconds before the clock's 1700000000, well inside seven days,
    // and are stored oldest first so that the sort has work to do. The one-letter texts survive:
    // the word filter applies when adding, not when reading.
    dir.write("history.json", R"([{"raw_text": "a", "timestamp": 1699999000},
        {"raw_text": "no stamp"}, {"raw_text": "b", "timestamp": 1699999500}])");
    auto recent = history.get_recent();
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0]["raw_text"], "b");
    EXPECT_EQ(recent[1]["raw_text"], "a");
}

TEST_F(HistoryTest, BrokenOrNonArrayFilesAreKeptAsideAndReplaced) {
    // The third holds a dictation whose closing quote is lost: its words must not reach the
    // log through the parser's message.
    // The last two are past what the store reads: a number beyond double range, and nesting
    // so deep that copying the entries would overflow the stack.
    for (const std::string& bad :
         {std::string("{not json"), std::string(R"({"timestamp": 1})"),
          std::string("[{\"raw_text\": \"the patient Ms Halvorsen\n"),
          std::string(R"([{"timestamp": 1e400, "raw_text": "one two three four five"}])"),
          "[{\"timestamp\": " + std::to_string(clock.now()) +
              ", \"raw_text\": \"one two three four five\", \"x\": " +
              testing::nested_json(100000) + "}]"}) {
        SCOPED_TRACE(bad.substr(0, 60));
        testing::LogCapture logs;
        dir.write("history.json", bad);
        // Adding loads the old list first. That load finds the damage and moves the file aside, so
        // the new file holds this one entry.
        history.add_entry(FIVE);
        EXPECT_EQ(file().size(), 1u) << bad;
        EXPECT_TRUE(logs.contains("[WARNING] history load failed (")) << bad;
        EXPECT_TRUE(logs.contains(") — starting fresh")) << bad;
        EXPECT_EQ(logs.all().find("Halvorsen"), std::string::npos) << logs.all();
        auto kept = aside();
        ASSERT_EQ(kept.size(), 1u) << bad;
        EXPECT_EQ(atomic_file::read(kept[0]), bad);
        // Clears the kept copy so that the next round's count of one can only mean its own file.
        std::filesystem::remove(kept[0]);
    }
}

TEST_F(HistoryTest, ClearAllLeavesAnEmptyList) {
    history.add_entry(FIVE);
    history.clear_all();
    // Clearing writes an empty list instead of deleting the file.
    EXPECT_EQ(dir.read("history.json"), "[]\n");
    EXPECT_TRUE(history.get_recent().empty());
}

TEST_F(HistoryTest, WriteFailureIsLoggedAndReportedNotRaised) {
    dir.write("blocker", "a file where a folder should be");
    // The parent of this path is a regular file, so no directory can exist there and the save must
    // fail, whatever the user's permissions.
    History blocked(dir / "blocker" / "history.json", clock);
    testing::LogCapture logs;
    EXPECT_FALSE(blocked.add_entry(FIVE)) << "a lost entry reported as recorded";
    EXPECT_TRUE(logs.contains("[ERROR] history save failed: "));
}

// Reading for the menu rewrites the file only when the purge dropped something: the menu
// opens on the interface's thread, which must not wait for a flush to the disk each time.
TEST_F(HistoryTest, ReadingLeavesAnUpToDateFileAsItIs) {
    history.add_entry(FIVE);
    const std::string by_hand = file().dump();  // one line, unlike ours
    dir.write("history.json", by_hand);
    EXPECT_EQ(history.get_recent().size(), 1u);
    EXPECT_EQ(dir.read("history.json"), by_hand);
}

// A broken file that cannot be moved aside (here its ".broken-<time>" name would be too long
// for the file system) stays exactly as it was: saves are refused and logged, not written
// over it; only an explicit "clear" replaces it.
TEST_F(HistoryTest, ABrokenFileThatCannotBeMovedAsideIsNeverWrittenOver) {
    // The name has 245 characters. Adding ".broken-" makes 253, so a time of more than two digits
    // passes the usual limit of 255.
    const std::string name = std::string(240, 'h') + ".json";
    const std::string bad = "[{\"raw_text\": \"hand-made, one two three four five\"},";
    dir.write(name, bad);
    History stuck(dir / name, clock);
    testing::LogCapture logs;
    EXPECT_FALSE(stuck.add_entry(FIVE));
    // Reading gives an empty list here and, like the refused save, leaves the file's bytes alone.
    EXPECT_TRUE(stuck.get_recent().empty());
    EXPECT_EQ(dir.read(name), bad);
    EXPECT_TRUE(logs.contains("history file could not be kept aside: ")) << logs.all();
    EXPECT_TRUE(logs.contains("could not be moved aside and would be lost")) << logs.all();

    stuck.clear_all();
    EXPECT_EQ(dir.read(name), "[]\n");
}

TEST_F(HistoryTest, RelativeTime) {
    const double now = clock.now();
    struct Row {
        double age;
        const char* text;
    };
    // Units are cut, not rounded: 90 s is "1m" and 3599 s is "59m". From 86400 s up to 172799 s
    // the text is "yesterday", then whole days, so 50 hours is "2d". A negative age, a time in the
    // future, counts as just now.
    for (auto row :
         {Row{0, "just now"}, Row{59.9, "just now"}, Row{-100, "just now"}, Row{60, "1m ago"},
          Row{90, "1m ago"}, Row{3599, "59m ago"}, Row{3600, "1h ago"}, Row{86399, "23h ago"},
          Row{26 * 3600, "yesterday"}, Row{2 * 86400 - 1, "yesterday"}, Row{50 * 3600, "2d ago"},
          Row{6 * 86400 + 5, "6d ago"}}) {
        EXPECT_EQ(History::relative_time(now - row.age, now), row.text) << row.age;
    }
    // A timestamp of 0 counts as unknown, not as a very old entry.
    EXPECT_EQ(History::relative_time(0, now), "?");
}

TEST_F(HistoryTest, PreviewLabel) {
    const double now = clock.now();
    // Cutting at 40 characters leaves 39 letters and a space; the space is dropped before the
    // ellipsis, so the label shows 39 letters.
    std::string forty_first_is_space = std::string(39, 'a') + " b";  // 41 characters
    struct Row {
        Json entry;
        std::string label;
    };
    for (const auto& row : {
             Row{{{"timestamp", now - 90},
                  {"raw_text", forty_first_is_space},
                  {"source", "desktop"}},
                 "1m ago — " + std::string(39, 'a') + "…"},
             Row{{{"timestamp", now}, {"raw_text", std::string(40, 'x')}, {"source", "pwa"}},
                 "📱 just now — " + std::string(40, 'x')},
             Row{{{"timestamp", now - 26 * 3600}, {"raw_text", std::string(45 * 2, 'e')}},
                 "yesterday — " + std::string(40, 'e') + "…"},
             Row{{{"timestamp", now + 500}, {"raw_text", "short"}}, "just now — short"},
             Row{{{"raw_text", "no time"}}, "? — no time"},
             Row{{{"timestamp", now}}, "just now — "},
         }) {
        EXPECT_EQ(history.format_preview(row.entry), row.label) << row.entry.dump();
    }
    // Each é takes two bytes in UTF-8, so a limit counted in bytes would stop after 20 of them;
    // the limit of 40 counts characters.
    std::string accents;
    for (int i = 0; i < 45; ++i)
        accents += "é";
    std::string forty;
    for (int i = 0; i < 40; ++i)
        forty += "é";
    EXPECT_EQ(history.format_preview({{"timestamp", now}, {"raw_text", accents}}),
              "just now — " + forty + "…");
    // With a limit of 5 the cut gives "abc" and two spaces, and both spaces go.
    EXPECT_EQ(history.format_preview({{"timestamp", now}, {"raw_text", "abc  def"}}, 5),
              "just now — abc…");
}

TEST_F(HistoryTest, ClockSetBackKeepsTheEntryAsJustNow) {
    history.add_entry(FIVE);
    // The entry now lies 259200 seconds in the future. The purge must not take that for an expired
    // age.
    clock.set_wall(clock.now() - 3 * 86400);
    auto recent = history.get_recent();
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(history.format_preview(recent[0]), "just now — " + FIVE);
}

}  // namespace
}  // namespace quillet
