/*
 * Checks how comma-separated text becomes a word list and how the dialog built on that parser
 * stores the result. The parser is tested alone from a table. The dialog runs against a recording
 * shell whose scripted answer plays the user, and the tests then compare the config in memory, the
 * JSON file, the log and the recorded calls.
 */
#include "core/tray/custom_words_dialog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace quillet::tray {
namespace {

using testing::RecordingShell;
using Words = std::vector<std::string>;

TEST(ParseCustomWords, OnlyCommasSeparateAndEmptyPiecesGo) {
    struct Case {
        const char* text;
        Words words;
    };
    const Case cases[] = {
        {"Vicryl, AH Plus", {"Vicryl", "AH Plus"}},
        {" , Vicryl,, ,\t,AH Plus , ,", {"Vicryl", "AH Plus"}},
        {"", {}},
        {" \n , ,", {}},
        {"line one\nline two, third", {"line one\nline two", "third"}},
        {"semi;colon, dot.ted", {"semi;colon", "dot.ted"}},
        {"\u00A0Zürich\u3000", {"Zürich"}},  // Unicode spaces trimmed too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_custom_words(c.text), c.words);
    }
}

class CustomWordsDialogTest : public ::testing::Test {
  protected:
    CustomWordsDialogTest() {
        dir.write("config.json", R"({"custom_words": ["old"], "language": "fr"})");
        // Memory and file start with different lists, so a check can tell which one the dialog
        // read or wrote: a cancelled run must leave "old" on disk.
        config.set("custom_words", Json::array({"Vicryl", "AH Plus"}));
    }
    Json file() const { return Json::parse(dir.read("config.json")); }
    void run() { run_custom_words_dialog(config, shell, dir / "config.json"); }

    testing::TempDir dir;
    Config config;
    RecordingShell shell;
    testing::LogCapture logs;
};

TEST_F(CustomWordsDialogTest, PromptShowsTheCurrentListJoined) {
    run();  // cancelled
    const auto calls = shell.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, "ask_text_multiline");
    EXPECT_EQ(calls[0].title, "Custom Words");
    EXPECT_EQ(calls[0].message,
              "Enter custom words (comma-separated).\nThese help the transcriber recognise "
              "domain-specific terms.");
    EXPECT_EQ(calls[0].subtitle, "Vicryl, AH Plus");  // the default text
    // Cancel changes nothing.
    EXPECT_EQ(config.get("custom_words"), Json::array({"Vicryl", "AH Plus"}));
    EXPECT_EQ(file()["custom_words"], Json::array({"old"}));
    EXPECT_FALSE(logs.contains("Custom words updated: 2 words"));
}

TEST_F(CustomWordsDialogTest, SavesExactlyTheWordsBetweenEmptyPieces) {
    // Six commas make seven pieces, and five of them are blank. Trimming also takes the line break
    // before "MTA", so two words remain.
    shell.answer_text(" ,, Gutta-percha ,  ,\nMTA, ,");
    run();
    const Json expected = Json::array({"Gutta-percha", "MTA"});
    EXPECT_EQ(config.get("custom_words"), expected);
    EXPECT_EQ(file()["custom_words"], expected);
    // Saving replaces one key in the file and keeps the others.
    EXPECT_EQ(file()["language"], "fr");
    EXPECT_TRUE(logs.contains("Custom words updated: 2 words"));
    const auto calls = shell.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].kind, "show_alert");
    EXPECT_EQ(calls[1].title, "Saved");
    EXPECT_EQ(calls[1].message, "2 custom words saved.");
}

TEST_F(CustomWordsDialogTest, ClearedTextSavesAnEmptyList) {
    // Blank text counts as an answer, not as a cancel, so the two old words are replaced by an
    // empty list.
    shell.answer_text("   \n");
    run();
    EXPECT_EQ(config.get("custom_words"), Json::array());
    EXPECT_EQ(file()["custom_words"], Json::array());
    EXPECT_TRUE(logs.contains("Custom words updated: 0 words"));
    ASSERT_EQ(shell.calls().size(), 2u);
    EXPECT_EQ(shell.calls()[1].message, "0 custom words saved.");
}

TEST_F(CustomWordsDialogTest, UnwritableFileIsNotReportedAsSaved) {
    shell.answer_text("one, two");
    // The "missing" folder is never created, so the write fails. The new words still apply in
    // memory, and the second call must tell the user about the file.
    run_custom_words_dialog(config, shell, dir / "missing" / "config.json");
    EXPECT_EQ(config.get("custom_words"), Json::array({"one", "two"}));
    ASSERT_EQ(shell.calls().size(), 2u);
    EXPECT_NE(shell.calls()[1].title, "Saved");
    EXPECT_THAT(shell.calls()[1].message, ::testing::HasSubstr("could not be written"));
}

}  // namespace
}  // namespace quillet::tray
