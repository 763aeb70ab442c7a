// The "Speak in" and "Translate to" submenus: labels per variant, pinned favourites, the
// "All languages" remainder and the check marks.
#include "core/tray/language_menu.h"

#include <gtest/gtest.h>

#include "core/speech/languages.h"

namespace quillet::tray {
namespace {

// Labels of a submenu's direct entries ("---" for separators, "label >" for submenus).
std::vector<std::string> labels(const std::vector<MenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.separator ? "---" : e.label + (e.is_submenu() ? " >" : ""));
    return out;
}

// Every entry of a submenu, "All languages" included, whose label carries a check mark.
std::vector<std::string> checked(const std::vector<MenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        if (e.label.find("\u2713") != std::string::npos)
            out.push_back(e.label);
        for (const auto& c : checked(e.children))
            out.push_back(c);
    }
    return out;
}

const MenuEntry& all_languages(const std::vector<MenuEntry>& sub) {
    for (const auto& e : sub)
        if (e.label == "All languages")
            return e;
    throw std::runtime_error("no All languages");
}

TEST(LanguageMenu, WindowsAndMacLabelsAndMarks) {
    Config config(Json::parse(R"({"language": "ja", "pinned_input_languages": ["en", "ja"]})"));
    EXPECT_EQ(labels(language_submenu(config, speak_in_params(), Variant::Windows)),
              (std::vector<std::string>{"   Auto-detect", "---", "   English",
                                        "\u2713 \u65e5\u672c\u8a9e", "---", "All languages >",
                                        "Pin languages\u2026"}));
    EXPECT_EQ(
        labels(language_submenu(config, speak_in_params(), Variant::MacOS)),
        (std::vector<std::string>{"     Auto-detect", "---", "     \U0001F1EC\U0001F1E7 English",
                                  "  \u2713 \U0001F1EF\U0001F1F5 \u65e5\u672c\u8a9e", "---",
                                  "All languages >", "Pin languages\u2026"}));
    EXPECT_EQ(language_top_label(config, speak_in_params(), Variant::Windows),
              "Speak in: \u65e5\u672c\u8a9e");
    EXPECT_EQ(language_top_label(config, speak_in_params(), Variant::MacOS),
              "Speak in: \U0001F1EF\U0001F1F5 \u65e5\u672c\u8a9e");
}

TEST(LanguageMenu, TopLevelLabels) {
    struct Case {
        const char* config;
        const LanguageMenuParams& params;
        std::string label;
    } cases[] = {
        {R"({})", speak_in_params(), "Speak in: English"},
        {R"({"language": "auto"})", speak_in_params(), "Speak in: Auto-detect"},
        {R"({"language": "xx"})", speak_in_params(), "Speak in: xx"},
        {R"({})", translate_to_params(), "Translate to: Off"},
        {R"({"output_language": ""})", translate_to_params(), "Translate to: Off"},
        {R"({"output_language": "off"})", translate_to_params(), "Translate to: Off"},
        {R"({"output_language": "fr"})", translate_to_params(), "Translate to: Fran\u00e7ais"},
        {R"({"output_language": "zz"})", translate_to_params(), "Translate to: zz"},
    };
    for (const auto& c : cases) {
        Config config(Json::parse(c.config));
        EXPECT_EQ(language_top_label(config, c.params, Variant::Windows), c.label) << c.config;
    }
}

TEST(LanguageMenu, PinnedListWithoutEnglishGetsEnglishFirst) {
    Config config(Json::parse(R"({"pinned_input_languages": ["fr"]})"));
    auto sub = language_submenu(config, speak_in_params(), Variant::Windows);
    EXPECT_EQ(labels(sub).at(2), "\u2713 English");
    EXPECT_EQ(labels(sub).at(3), "   Fran\u00e7ais");
    EXPECT_EQ(labels(sub).at(4), "---");
    EXPECT_EQ(effective_pinned(config, "pinned_input_languages"),
              (std::vector<std::string>{"en", "fr"}));
}

TEST(LanguageMenu, PinnedOrderIsKeptAndUnknownCodesSkipped) {
    Config config(Json::parse(R"({"pinned_output_languages": ["ja", "en", "xx", "vi"]})"));
    auto sub = language_submenu(config, translate_to_params(), Variant::Windows);
    EXPECT_EQ(labels(sub), (std::vector<std::string>{"\u2713 Off", "---", "   \u65e5\u672c\u8a9e",
                                                     "   English", "   Ti\u1ebfng Vi\u1ec7t", "---",
                                                     "All languages >", "Pin languages\u2026"}));
    const auto& all = all_languages(sub).children;
    EXPECT_EQ(all.size(), languages::LANGUAGE_COUNT - 3);
    for (const auto& e : all)
        EXPECT_EQ(e.label.find("xx"), std::string::npos);
}

TEST(LanguageMenu, CurrentLanguageOutsidePinsIsCheckedUnderAllLanguagesOnly) {
    Config config(Json::parse(R"({"language": "de"})"));
    auto sub = language_submenu(config, speak_in_params(), Variant::Windows);
    EXPECT_EQ(checked(sub), (std::vector<std::string>{"\u2713 Deutsch"}));
    const auto& all = all_languages(sub).children;
    // Catalogue order without the pinned English.
    auto rest = languages::sorted_all({"en"});
    ASSERT_EQ(all.size(), rest.size());
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].action.code, rest[i].code);
        EXPECT_EQ(all[i].action.key, "language");
        EXPECT_EQ(all[i].action.kind, ActionKind::SelectLanguage);
    }
}

TEST(LanguageMenu, OffIsCheckedForNoTranslation) {
    Config config(Json::parse(R"({"output_language": "off"})"));
    auto sub = language_submenu(config, translate_to_params(), Variant::MacOS);
    EXPECT_EQ(checked(sub), (std::vector<std::string>{"  \u2713 Off"}));
    EXPECT_EQ(sub.at(0).action,
              (MenuAction{ActionKind::SelectLanguage, "output_language", "off", {}, -1}));
}

TEST(LanguageMenu, PinEntryOpensTheDialogForItsOwnList) {
    Config config;
    EXPECT_EQ(language_submenu(config, speak_in_params(), Variant::Windows).back().action,
              (MenuAction{ActionKind::OpenPinDialog, "pinned_input_languages", {}, {}, -1}));
    EXPECT_EQ(language_submenu(config, translate_to_params(), Variant::Windows).back().action,
              (MenuAction{ActionKind::OpenPinDialog, "pinned_output_languages", {}, {}, -1}));
}

}  // namespace
}  // namespace quillet::tray
