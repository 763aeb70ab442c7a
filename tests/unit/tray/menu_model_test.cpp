// The tray menu as data: both variants' order and labels, the toggle label rules, the
// history submenu, the status line's precedence, and the settings the menu writes.
#include "core/tray/menu_model.h"

#include <gtest/gtest.h>

#include "core/dictation/tray_status.h"
#include "core/tray/language_menu.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quillet::tray {
namespace {

using dictation::STATE_IDLE;
using dictation::STATE_RECORDING;
using dictation::STATE_TRANSCRIBING;

const Json TEMPLATES = Json::parse(R"([
  {"id": "default", "name": "General Cleanup", "prompt": "p", "builtin": true},
  {"id": "mail", "name": "E-mail", "prompt": "p", "builtin": false},
  {"id": "noname", "name": "", "prompt": "p", "builtin": false}
])");

// Top-level labels, "---" for a separator and "[disabled]" after entries that cannot be clicked.
std::vector<std::string> outline(const std::vector<MenuEntry>& menu) {
    std::vector<std::string> out;
    for (const auto& e : menu) {
        if (e.separator)
            out.push_back("---");
        else
            out.push_back(e.label + (e.enabled ? "" : " [disabled]") +
                          (e.is_submenu() ? " >" : ""));
    }
    return out;
}

MenuInputs inputs(const Config& config, Variant variant, std::string_view state = STATE_IDLE) {
    MenuInputs in{config};
    in.templates = TEMPLATES;
    in.status_state = state;
    in.version = "2.0.2";
    in.variant = variant;
    return in;
}

TEST(MenuModel, WindowsFormTopToBottom) {
    Config config;
    EXPECT_EQ(outline(build_menu(inputs(config, Variant::Windows))),
              (std::vector<std::string>{
                  "About Quillet v2.0.2 [disabled]",
                  "Privacy Audit\u2026 [disabled]",
                  "Pair Phone Companion\u2026 [disabled]",
                  "Rotate Companion Token [disabled]",
                  "Ready [disabled]",
                  "---",
                  "Groq API Key\u2026",
                  "Custom Words\u2026",
                  "Custom Prompt\u2026 [disabled]",
                  "Local mode settings\u2026 [disabled]",
                  "Procedure Defaults\u2026 [disabled]",
                  "  \u2713 General Cleanup",
                  "Speak in: English >",
                  "Translate to: Off >",
                  "Recent Dictations >",
                  "---",
                  "Restart",
                  "Quit",
              }));
}

TEST(MenuModel, MacFormTopToBottomWithPermissionWarning) {
    Config config;
    MenuInputs in = inputs(config, Variant::MacOS, STATE_RECORDING);
    in.missing_permissions = {"Accessibility", "Input Monitoring"};
    EXPECT_EQ(outline(build_menu(in)),
              (std::vector<std::string>{
                  "Recording... [disabled]",
                  "---",
                  "\u26a0 Accessibility + Input Monitoring blocked \u2014 click to fix [disabled]",
                  "---",
                  "Groq API Key...",
                  "Custom Words...",
                  "Custom Prompt... [disabled]",
                  "Local mode settings\u2026 [disabled]",
                  "Procedure Defaults\u2026 [disabled]",
                  "  \u2713 General Cleanup",
                  "Speak in: \U0001F1EC\U0001F1E7 English >",
                  "Translate to: Off >",
                  "Recent Dictations >",
                  "---",
                  "About Quillet v2.0.2 [disabled]",
                  "Restart",
                  "Quit",
              }));
    in.missing_permissions = {"Input Monitoring"};
    EXPECT_NE(find_entry(build_menu(in), "\u26a0 Input Monitoring blocked \u2014 click to fix"),
              nullptr);
    in.missing_permissions.clear();
    EXPECT_EQ(build_menu(in).at(2).label, "Groq API Key...");
}

TEST(MenuModel, StatusLineFollowsPlatformPrecedence) {
    struct Case {
        OsKind os;
        bool transcribing, recording;
        std::string line;
    } cases[] = {
        {OsKind::MacOS, true, true, "Transcribing..."},
        {OsKind::Windows, true, true, "Recording..."},
        {OsKind::Linux, true, true, "Recording..."},
        {OsKind::Linux, true, false, "Transcribing..."},
        {OsKind::MacOS, false, true, "Recording..."},
        {OsKind::Linux, false, false, "Ready"},
    };
    Config config;
    for (const auto& c : cases) {
        auto in = inputs(config, variant_for(c.os),
                         dictation::status_state(c.os, c.transcribing, c.recording));
        auto menu = build_menu(in);
        const MenuEntry& status = menu.at(c.os == OsKind::MacOS ? 0 : 4);
        EXPECT_EQ(status.label, c.line) << static_cast<int>(c.os) << c.transcribing << c.recording;
        EXPECT_FALSE(status.enabled);
    }
}

TEST(MenuModel, TemplateToggleLabels) {
    struct Case {
        const char* config;
        Json templates;
        std::string label;
    } cases[] = {
        {R"({})", TEMPLATES, "  \u2713 General Cleanup"},
        {R"({"active_template_id": "mail"})", TEMPLATES, "  \u2713 E-mail"},
        {R"({"active_template_id": "deleted"})", TEMPLATES, "  \u2713 Custom Prompt On"},
        {R"({"active_template_id": "noname"})", TEMPLATES, "  \u2713 Custom Prompt On"},
        {R"({"active_template_id": "mail"})", Json(), "  \u2713 Custom Prompt On"},
        {R"({"templates_enabled": false, "active_template_id": "mail"})", TEMPLATES,
         "  \u2717 Custom Prompt Off"},
    };
    for (const auto& c : cases) {
        Config config(Json::parse(c.config));
        EXPECT_EQ(template_toggle_label(config, c.templates), c.label) << c.config;
    }
}

TEST(MenuModel, RecentDictationsOnlyWhenHistoryEnabledAndSeparatorStays) {
    Config config(Json::parse(R"({"history_enabled": false})"));
    auto menu = build_menu(inputs(config, Variant::Windows));
    EXPECT_EQ(find_entry(menu, "Recent Dictations"), nullptr);
    auto lines = outline(menu);
    auto it = std::find(lines.begin(), lines.end(), "Translate to: Off >");
    ASSERT_NE(it, lines.end());
    EXPECT_EQ(*(it + 1), "---");
    EXPECT_EQ(*(it + 2), "Restart");
}

TEST(MenuModel, HistorySubmenuEmptyEntryPerVariantAndReplayActions) {
    auto empty_win = history_submenu({}, Variant::Windows);
    ASSERT_EQ(empty_win.size(), 1u);
    EXPECT_EQ(empty_win[0].label, "(empty \u2014 start dictating)");
    EXPECT_FALSE(empty_win[0].enabled);
    EXPECT_EQ(history_submenu({}, Variant::MacOS).at(0).label, "  (empty \u2014 start dictating)");

    std::vector<HistoryItem> items{{"just now \u2014 newest words", "newest words here"},
                                   {"\U0001F4F1 5m ago \u2014 from the phone", "from the phone"}};
    auto sub = history_submenu(items, Variant::Windows);
    EXPECT_EQ(outline(sub), (std::vector<std::string>{"just now \u2014 newest words",
                                                      "\U0001F4F1 5m ago \u2014 from the phone",
                                                      "---", "Clear all"}));
    EXPECT_EQ(sub[1].action, (MenuAction{ActionKind::ReplayHistory, {}, {}, "from the phone", 1}));
    EXPECT_EQ(sub[3].action.kind, ActionKind::ClearHistory);
}

TEST(MenuModel, NewHistoryEntryAppearsInTheNextBuild) {
    Config config;
    MenuInputs in = inputs(config, Variant::Windows);
    EXPECT_NE(find_entry(build_menu(in), "(empty \u2014 start dictating)"), nullptr);
    in.history.push_back({"just now \u2014 a fresh one", "a fresh one"});
    auto menu = build_menu(in);
    EXPECT_EQ(find_entry(menu, "(empty \u2014 start dictating)"), nullptr);
    ASSERT_NE(find_entry(menu, "just now \u2014 a fresh one"), nullptr);
    EXPECT_EQ(find_entry(menu, "just now \u2014 a fresh one")->action.text, "a fresh one");
}

TEST(MenuModel, SelectLanguageWritesConfigInPlaceAndTheFile) {
    testing::TempDir dir;
    dir.write("config.json", R"({"language": "en", "hotkey": "alt_r"})");
    testing::LogCapture logs;
    Config config(Json::parse(R"({"language": "en", "hotkey": "alt_r"})"));
    EXPECT_TRUE(select_language(config, "language", "de", dir / "config.json"));
    EXPECT_EQ(config.get_string("language"), "de");
    Json file = Json::parse(dir.read("config.json"));
    EXPECT_EQ(file["language"], "de");
    EXPECT_EQ(file["hotkey"], "alt_r");
    EXPECT_TRUE(logs.contains("language set to: de"));

    EXPECT_TRUE(select_language(config, "output_language", "off", dir / "config.json"));
    EXPECT_EQ(Json::parse(dir.read("config.json"))["output_language"], "off");
    EXPECT_TRUE(logs.contains("output_language set to: off"));
}

TEST(MenuModel, SelectLanguageWithUnwritableFileStillChangesTheRunningValue) {
    testing::TempDir dir;
    Config config;
    EXPECT_FALSE(select_language(config, "language", "fr", dir / "missing" / "config.json"));
    EXPECT_EQ(config.get_string("language"), "fr");
}

TEST(MenuModel, ToggleTemplatesFlipsPersistsAndLogs) {
    testing::TempDir dir;
    dir.write("config.json", "{}");
    testing::LogCapture logs;
    Config config;
    EXPECT_TRUE(toggle_templates(config, dir / "config.json"));
    EXPECT_FALSE(config.get_bool("templates_enabled", true));
    EXPECT_EQ(Json::parse(dir.read("config.json"))["templates_enabled"], false);
    EXPECT_TRUE(logs.contains("Custom prompt disabled"));
    EXPECT_EQ(template_toggle_label(config, TEMPLATES), "  \u2717 Custom Prompt Off");

    EXPECT_TRUE(toggle_templates(config, dir / "config.json"));
    EXPECT_TRUE(config.get_bool("templates_enabled", false));
    EXPECT_EQ(Json::parse(dir.read("config.json"))["templates_enabled"], true);
    EXPECT_TRUE(logs.contains("Custom prompt enabled"));
}

}  // namespace
}  // namespace quillet::tray
