/*
 * Checks the model behind the language pinning dialog, without a window. A stored list is read
 * from the config and becomes one row per catalogue language; ticks and searches act on those
 * rows, and the saved list is built from them and written to config and file. Rows keep catalogue
 * order, and a search returns row indexes, so filtering cannot change what is pinned. English
 * stays pinned through all of this.
 */
#include "core/tray/pinning.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/speech/languages.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quillet::tray {
namespace {

using ::testing::ElementsAre;
using Codes = std::vector<std::string>;

// Turns row indexes into names and keeps their order, so the search tests compare order as well as
// content.
Codes english_names_of(const PinSelection& sel, const std::vector<std::size_t>& shown) {
    Codes out;
    for (auto i : shown)
        out.push_back(sel.rows()[i].english_name);
    return out;
}

TEST(PinDialogTitle, InputKeyOnlySaysInput) {
    EXPECT_EQ(pin_dialog_title("pinned_input_languages"), "Pin input languages");
    EXPECT_EQ(pin_dialog_title("pinned_output_languages"), "Pin output languages");
    // An unknown key falls back to the output title instead of failing.
    EXPECT_EQ(pin_dialog_title("something_else"), "Pin output languages");
}

TEST(PinSelection, RowsCoverTheCatalogueWithEnglishCheckedAndLocked) {
    PinSelection sel({"fr", "xx"});
    ASSERT_EQ(sel.rows().size(), languages::LANGUAGE_COUNT);
    // Row i must be catalogue entry i, because searches return plain row indexes.
    for (std::size_t i = 0; i < sel.rows().size(); ++i) {
        const auto& row = sel.rows()[i];
        EXPECT_EQ(row.code, languages::ALL_LANGUAGES[i].code) << i;
        EXPECT_EQ(row.checked, row.code == "en" || row.code == "fr") << row.code;
        EXPECT_EQ(row.enabled, row.code != "en") << row.code;
    }
    // English cannot be unpinned; unknown codes have no row to tick.
    EXPECT_TRUE(sel.set_checked("en", false));
    EXPECT_TRUE(sel.is_checked("en"));
    EXPECT_FALSE(sel.set_checked("xx", true));
}

// Each case: the stored list, the rows ticked or cleared in the dialog, what Save stores.
TEST(PinSelection, SavedListStartsWithEnglishThenCatalogueOrder) {
    struct Case {
        const char* name;
        Codes stored;
        Codes tick;
        Codes clear;
        Codes saved;
    };
    // The result depends on neither the stored order nor the click order. In "ticks and clears",
    // en, fr and de gain yo and vi and lose fr, which leaves en, vi, de, yo in catalogue order.
    const Case cases[] = {
        {"no English stored, saved unchanged", {"fr"}, {}, {}, {"en", "fr"}},
        {"stored out of catalogue order", {"ja", "en", "vi"}, {}, {}, {"en", "vi", "ja"}},
        {"unknown code dropped", {"en", "xx", "de"}, {}, {}, {"en", "de"}},
        {"empty stored list", {}, {}, {}, {"en"}},
        {"duplicates collapse", {"de", "de", "en"}, {}, {}, {"en", "de"}},
        {"ticks and clears", {"en", "fr", "de"}, {"yo", "vi"}, {"fr"}, {"en", "vi", "de", "yo"}},
        {"clearing English is ignored", {"en"}, {}, {"en"}, {"en"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PinSelection sel(c.stored);
        for (const auto& code : c.tick)
            sel.set_checked(code, true);
        for (const auto& code : c.clear)
            sel.set_checked(code, false);
        EXPECT_EQ(sel.saved_list(), c.saved);
    }
}

TEST(PinSelection, SearchMatchesNativeEnglishNameOrCode) {
    struct Case {
        const char* query;
        Codes english_names;  // shown rows, in order
    };
    // The query may match anywhere in a name, not just at its start: "ja" is found inside
    // Azerbaijani and Gujarati. "NL" finds Dutch through its code, once case is ignored.
    const Case cases[] = {
        {"ja", {"Japanese", "Azerbaijani", "Gujarati", "Javanese", "Punjabi"}},
        {"NL", {"Dutch"}},
        {"  Deutsch \t", {"German"}},        // native name, trimmed, any case
        {"РУС", {"Russian", "Belarusian"}},  // lower-casing beyond ASCII
        {"日本", {"Japanese"}},
        {"zzzz", {}},
    };
    PinSelection sel({"en"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(english_names_of(sel, sel.visible_rows(c.query)), c.english_names);
    }
}

TEST(PinSelection, ClearingTheSearchShowsAllRowsInCatalogueOrder) {
    PinSelection sel({"en"});
    // Narrows the list first, so the loop below shows that no earlier filter is left behind.
    ASSERT_EQ(sel.visible_rows("ja").size(), 5u);
    for (const char* empty : {"", "   "}) {
        const auto shown = sel.visible_rows(empty);
        ASSERT_EQ(shown.size(), languages::LANGUAGE_COUNT);
        for (std::size_t i = 0; i < shown.size(); ++i)
            EXPECT_EQ(shown[i], i);
    }
}

TEST(PinSelection, RowHiddenBySearchStaysPinned) {
    PinSelection sel({"en"});
    sel.set_checked("sw", true);  // Swahili
    // Swahili is not among the shown rows while Dutch is ticked, so this would fail if saving
    // looked only at visible rows.
    const auto shown = sel.visible_rows("dutch");
    ASSERT_EQ(english_names_of(sel, shown), Codes{"Dutch"});
    sel.set_checked("nl", true);
    EXPECT_TRUE(sel.is_checked("sw"));
    EXPECT_EQ(sel.saved_list(), (Codes{"en", "nl", "sw"}));
}

// Lower-casing covers Latin, Greek, Cyrillic-style search input and Armenian, but must leave
// characters without case alone. The × sign sits among the accented capitals of Latin-1, so
// shifting that whole range would turn it into ÷.
TEST(Utf8Lower, FoldsCasedScriptsAndKeepsTheRest) {
    EXPECT_EQ(to_lower_utf8("ÀÉÎÕÜ"), "àéîõü");
    EXPECT_EQ(to_lower_utf8("TIẾNG VIỆT"), "tiếng việt");
    EXPECT_EQ(to_lower_utf8("ΕΛΛΗΝΙΚΆ"), "ελληνικά");
    EXPECT_EQ(to_lower_utf8("ŁÓDŹ"), "łódź");
    EXPECT_EQ(to_lower_utf8("AZƏRBAYCAN"), "azərbaycan");
    EXPECT_EQ(to_lower_utf8("ՀԱՅԵՐԵՆ"), "հայերեն");
    EXPECT_EQ(to_lower_utf8("日本語 ×"), "日本語 ×");
    // Bytes that are not UTF-8 pass through instead of being lost.
    EXPECT_EQ(to_lower_utf8("A\xFF"
                            "B\xC3"),
              "a\xFF"
              "b\xC3");
}

TEST(StoredPinned, AbsentOrMistypedFallsBackToEnglish) {
    Config config;
    EXPECT_EQ(stored_pinned(config, PINNED_INPUT_KEY), Codes{"en"});
    // A bare string is not taken as a list of one, so "fr" is ignored and the default applies.
    config.set(PINNED_INPUT_KEY, "fr");
    EXPECT_EQ(stored_pinned(config, PINNED_INPUT_KEY), Codes{"en"});
    // Inside a real list only the entry of the wrong type is dropped. The stored order stays, and
    // English is not added at this stage.
    config.set(PINNED_INPUT_KEY, Json::array({"ja", 3, "fr"}));
    EXPECT_EQ(stored_pinned(config, PINNED_INPUT_KEY), (Codes{"ja", "fr"}));
    // An empty list is a valid stored value, unlike an absent one, so it comes back empty.
    config.set(PINNED_OUTPUT_KEY, Json::array());
    EXPECT_TRUE(stored_pinned(config, PINNED_OUTPUT_KEY).empty());
}

TEST(SavePinned, WritesConfigInPlaceThePersistedKeyAndTheLogLine) {
    testing::TempDir dir;
    dir.write("config.json", R"({"language": "de", "pinned_output_languages": ["xx"]})");
    Config config;
    config.set(PINNED_OUTPUT_KEY, Json::array({"xx"}));
    testing::LogCapture logs;

    // The stored "xx" has no row, so the selection starts with English alone and saving removes
    // the unknown code.
    PinSelection sel(stored_pinned(config, PINNED_OUTPUT_KEY));
    EXPECT_TRUE(save_pinned(config, PINNED_OUTPUT_KEY, sel.saved_list(), dir / "config.json"));

    EXPECT_EQ(config.get(PINNED_OUTPUT_KEY), Json::array({"en"}));
    const Json file = Json::parse(dir.read("config.json"));
    EXPECT_EQ(file["pinned_output_languages"], Json::array({"en"}));
    EXPECT_EQ(file["language"], "de");
    EXPECT_TRUE(logs.contains(R"(pinned_output_languages updated: ["en"])")) << logs.all();
}

TEST(SavePinned, MissingFileIsReportedButTheChoiceAppliesNow) {
    testing::TempDir dir;
    Config config;
    // The file was never created and saving does not count as done without it, but the config in
    // memory is updated all the same.
    EXPECT_FALSE(save_pinned(config, PINNED_INPUT_KEY, {"en", "fr"}, dir / "absent.json"));
    EXPECT_EQ(config.get(PINNED_INPUT_KEY), Json::array({"en", "fr"}));
}

}  // namespace
}  // namespace quillet::tray
