/*
 * Checks that a load moves the old custom_prompt out of config.json into templates.json as a
 * template named My Custom Prompt. The template has to be stored before the legacy keys are
 * removed, because a failed write must leave the prompt where it was. An enabled prompt also
 * becomes the active template; a disabled one is just kept. Once moved, the legacy keys are gone,
 * and a later load changes neither file.
 */
#include <gtest/gtest.h>

#include "core/settings/config.h"
#include "support/log_capture.h"
#include "support/settings_dir.h"

namespace quillet {
namespace {
namespace fs = std::filesystem;

using testing::LogCapture;
using testing::SettingsDir;

// Templates named "My Custom Prompt" in the store.
std::vector<Json> migrated_templates(const SettingsDir& s) {
    std::vector<Json> found;
    // The parsed array is a temporary that lives for the whole loop; matches are copied out, so
    // they outlive it.
    for (const auto& t : Json::parse(s.dir.read("data/templates.json"))) {
        if (t["name"] == "My Custom Prompt")
            found.push_back(t);
    }
    return found;
}

TEST(CustomPromptMigration, EnabledPromptBecomesTheActiveTemplateOnce) {
    SettingsDir s;
    // In a raw string the escapes reach the JSON parser unchanged, so the prompt really begins
    // with two spaces and a no-break space and ends with a line break and a space. Trimming must
    // remove them all.
    s.write_config(R"({"active_template_id": "email", "templates_enabled": false,
                       "custom_prompt": "  \u00a0Write like a pirate.\n ",
                       "custom_prompt_enabled": true, "hotkey": "f13"})");
    LogCapture logs;
    Config c = s.load();
    EXPECT_TRUE(logs.contains("[INFO] Migrated custom_prompt to templates.json"));

    auto found = migrated_templates(s);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], Json::parse(R"({"id": "migrated", "name": "My Custom Prompt",
                                        "prompt": "Write like a pirate.", "builtin": false})"));
    Json file = s.config_file();
    EXPECT_FALSE(file.contains("custom_prompt"));
    EXPECT_FALSE(file.contains("custom_prompt_enabled"));
    EXPECT_EQ(file["active_template_id"], "migrated");
    // Templates were switched off in the file. Choosing the template alone would leave it unused,
    // so the migration turns them on as well.
    EXPECT_EQ(file["templates_enabled"], true);
    EXPECT_EQ(file["hotkey"], "f13");
    EXPECT_FALSE(c.contains("custom_prompt"));
    EXPECT_FALSE(c.contains("custom_prompt_enabled"));
    EXPECT_EQ(c.get_string("active_template_id"), "migrated");
    EXPECT_EQ(c.get_bool("templates_enabled", false), true);
    EXPECT_EQ(s.templates->get_active_template(c), "Write like a pirate.");

    std::string config_after = s.config_bytes();
    std::string templates_after = s.dir.read("data/templates.json");
    s.load();
    EXPECT_EQ(s.config_bytes(), config_after);
    EXPECT_EQ(s.dir.read("data/templates.json"), templates_after);
}

TEST(CustomPromptMigration, DisabledPromptIsKeptButNotActivated) {
    SettingsDir s;
    s.write_config(R"({"active_template_id": "email", "custom_prompt": "Be brief.",
                       "custom_prompt_enabled": false})");
    Config c = s.load();
    ASSERT_EQ(migrated_templates(s).size(), 1u);
    EXPECT_EQ(migrated_templates(s)[0]["prompt"], "Be brief.");
    EXPECT_EQ(c.get_string("active_template_id"), "email");
    EXPECT_TRUE(c.get_bool("templates_enabled", false));  // the default, untouched
    Json file = s.config_file();
    // The whole file is compared, so both legacy keys must be gone and templates_enabled, which
    // came from the defaults, must not have been added.
    EXPECT_EQ(file, Json::parse(R"({"active_template_id": "email"})"));
}

// A prompt of whitespace alone trims to nothing, so no template is made, no store is created and
// the legacy keys stay in the config.
TEST(CustomPromptMigration, BlankPromptIsLeftAlone) {
    SettingsDir s;
    const std::string bytes = R"({"custom_prompt": "  \t ", "custom_prompt_enabled": true})";
    s.write_config(bytes);
    Config c = s.load();
    EXPECT_EQ(s.config_bytes(), bytes);
    EXPECT_FALSE(fs::exists(s.templates_path()));
    EXPECT_EQ(c.get_string("custom_prompt"), "  \t ");
    EXPECT_EQ(c.get_string("active_template_id"), "default");
}

// The existing template is recognised by its name, as its id here is 1234abcd, not migrated. The
// newer prompt is then neither stored nor activated, and it stays in the config.
TEST(CustomPromptMigration, ExistingMigratedTemplateStopsEverything) {
    SettingsDir s;
    Json store = Json::parse(R"([{"id": "default", "name": "General Cleanup",
                                  "prompt": "clean it", "builtin": true},
                                 {"id": "email", "name": "E-mail", "prompt": "as e-mail",
                                  "builtin": true},
                                 {"id": "1234abcd", "name": "My Custom Prompt",
                                  "prompt": "older", "builtin": false}])");
    s.dir.write("data/templates.json", store.dump(2) + "\n");
    const std::string bytes = R"({"custom_prompt": "newer", "custom_prompt_enabled": true})";
    s.write_config(bytes);
    Config c = s.load();
    EXPECT_EQ(s.config_bytes(), bytes);
    EXPECT_EQ(Json::parse(s.dir.read("data/templates.json")), store);
    EXPECT_EQ(c.get_string("custom_prompt"), "newer");
    EXPECT_EQ(c.get_string("active_template_id"), "default");
}

TEST(CustomPromptMigration, UnwritableStoreKeepsTheLegacyPrompt) {
    SettingsDir s;
    // A directory in the side file's place makes every write of the store fail.
    fs::create_directories(s.dir / "data" / "templates.json.tmp");
    const std::string bytes = R"({"custom_prompt": "Keep me.", "custom_prompt_enabled": true})";
    s.write_config(bytes);
    LogCapture logs;
    Config c = s.load();
    // The failure costs a warning and not the load, which still returns a usable Config.
    EXPECT_TRUE(logs.contains("[WARNING] Custom prompt migration failed (non-fatal): "));
    EXPECT_EQ(s.config_bytes(), bytes);
    EXPECT_EQ(c.get_string("custom_prompt"), "Keep me.");
    EXPECT_EQ(c.get_string("active_template_id"), "default");
}

TEST(CustomPromptMigration, RunsBeforeTheGroqMigrationAndBothLand) {
    SettingsDir s;
    s.write_config(R"({"groq_api_key": "gsk_1", "custom_prompt": "Mine.",
                       "custom_prompt_enabled": true, "extra": "\u00e9"})");
    // Both migrations rewrite config.json in one load. The second must build on what the first
    // wrote, or the removed legacy prompt would come back.
    Config c = s.load();
    Json file = s.config_file();
    EXPECT_FALSE(file.contains("custom_prompt"));
    EXPECT_EQ(file["active_template_id"], "migrated");
    EXPECT_EQ(file["providers"]["groq"]["key"], "gsk_1");
    EXPECT_EQ(file["extra"], "\xc3\xa9");
    EXPECT_NE(s.config_bytes().find("\"extra\": \"\\u00e9\""), std::string::npos);
    EXPECT_EQ(c.get("providers")["groq"]["key"], "gsk_1");
    EXPECT_EQ(c.get_string("active_template_id"), "migrated");
    EXPECT_EQ(SettingsDir::mode_of(s.config_path()), 0600u);
}

}  // namespace
}  // namespace quillet
