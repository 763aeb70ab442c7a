/*
 * Checks how a load turns config.json into a complete Config and how save_config_key changes one
 * key on disk. Loading lays the file's values over DEFAULTS in memory and leaves an ordinary
 * file's bytes alone, but it does write when it copies the example for a missing file, replaces a
 * broken one, or moves the legacy Groq key. Saving refuses a missing or unusable file, so a load
 * has to come first to put a usable one in place. For that reason the tests compare both sides:
 * snapshot and get for the merged values, config_bytes and config_file for the disk.
 */
#include <gtest/gtest.h>

#include "core/settings/config.h"
#include "support/log_capture.h"
#include "support/nested_json.h"
#include "support/settings_dir.h"

namespace quillet {
namespace {
namespace fs = std::filesystem;

using testing::LogCapture;
using testing::SettingsDir;

TEST(Defaults, KeysInTableOrderAndFreshCopies) {
    // The comparison below covers order as well as names, so a new default key must be added here
    // at the same position as in the table.
    const std::vector<std::string> expected = {"hotkey",
                                               "hotkey_secondary",
                                               "sample_rate",
                                               "min_duration",
                                               "sound_on",
                                               "groq_api_key",
                                               "proxy_url",
                                               "active_template_id",
                                               "templates_enabled",
                                               "custom_words",
                                               "remote_url",
                                               "language",
                                               "output_language",
                                               "pinned_input_languages",
                                               "pinned_output_languages",
                                               "onboarding_completed",
                                               "mode",
                                               "active_provider",
                                               "providers",
                                               "stt",
                                               "companion_nudge_shown",
                                               "redaction"};
    Json d = DEFAULTS();
    std::vector<std::string> keys;
    for (const auto& [k, v] : d.items())
        keys.push_back(k);
    EXPECT_EQ(keys, expected);

    EXPECT_EQ(d["proxy_url"], DEFAULT_PROXY_URL);
    EXPECT_EQ(d["min_duration"], 0.4);
    EXPECT_EQ(d["providers"]["custom"], Json::parse(R"({"key":"","model":"","url":""})"));
    // Of these two blocks only custom carries a url, so code that reads one has to allow for its
    // absence.
    EXPECT_FALSE(d["providers"]["openai"].contains("url"));
    EXPECT_EQ(d["redaction"]["labels"].size(), 11u);
    EXPECT_EQ(d["redaction"]["labels"][10], "medication name");

    // Changing what a load returned never reaches the defaults of the next load.
    SettingsDir s;
    Config c = s.load();
    Json providers = c.get("providers");
    providers["groq"]["key"] = "changed";
    // The edit is stored in this Config only and nothing is saved. If the loaded value shared its
    // data with the defaults, the two checks below would see "changed".
    c.set("providers", providers);
    EXPECT_EQ(DEFAULTS()["providers"]["groq"]["key"], "");
    EXPECT_EQ(s.load().get("providers")["groq"]["key"], "");
}

TEST(LoadConfig, FileWithOnlyHotkeyGetsEveryDefaultAndIsNotRewritten) {
    SettingsDir s;
    s.write_config("{\"hotkey\": \"f13\"}");
    Config c = s.load();
    Json expected = DEFAULTS();
    expected["hotkey"] = "f13";
    // Comparing the whole snapshot also catches a default that went missing or an extra key that
    // slipped in.
    EXPECT_EQ(c.snapshot(), expected);
    // The filled-in defaults stay in memory: the file still names only what was set in it.
    EXPECT_EQ(s.config_bytes(), "{\"hotkey\": \"f13\"}");
}

TEST(LoadConfig, NestedMappingsMergeOneLevel) {
    SettingsDir s;
    // Each entry takes a different path through the merge: a known id with part of its block, a
    // known id with a number, an unknown id with an object, and an unknown id with a string.
    s.write_config(R"({
        "providers": {"openai": {"key": "sk-1"}, "groq": 7, "mine": {"url": "http://x"},
                      "nothing": "y"},
        "stt": {"compute": "cpu"},
        "redaction": {"enabled": false},
        "unknown_key": {"a": [1, 2]}
    })");
    Config c = s.load();
    Json providers = c.get("providers");
    // The key comes from the file and the model from the default block, which shows that the merge
    // reaches inside each provider.
    EXPECT_EQ(providers["openai"], Json::parse(R"({"key":"sk-1","model":"gpt-4o-mini"})"));
    // A non-object value for a known id keeps its default block; unknown ids stay.
    EXPECT_EQ(providers["groq"], DEFAULTS()["providers"]["groq"]);
    EXPECT_EQ(providers["mine"], Json::parse(R"({"url":"http://x"})"));
    // An unknown id has no default block to fall back on, so its string "y" becomes an empty
    // object.
    EXPECT_EQ(providers["nothing"], Json::object());
    for (const char* id : {"anthropic", "google", "custom"}) {
        EXPECT_EQ(providers[id], DEFAULTS()["providers"][id]) << id;
    }
    // Only compute was in the file; model_size is filled in from the defaults.
    EXPECT_EQ(c.get("stt"), Json::parse(R"({"model_size":"medium.en","compute":"cpu"})"));
    EXPECT_EQ(c.get("redaction")["enabled"], false);
    EXPECT_EQ(c.get("redaction")["labels"], DEFAULTS()["redaction"]["labels"]);
    EXPECT_EQ(c.get("unknown_key"), Json::parse(R"({"a":[1,2]})"));
}

TEST(LoadConfig, LabelListReplacesWholeAndNonObjectNestedValuesPassThrough) {
    SettingsDir s;
    s.write_config(R"({"redaction": {"labels": ["person name"]}, "stt": "tiny",
                       "providers": ["odd"]})");
    Config c = s.load();
    // The single label replaces all eleven defaults. Merging the lists would make it impossible to
    // remove a label by editing the file. The absent "enabled" still gets its default.
    EXPECT_EQ(c.get("redaction"), Json::parse(R"({"enabled":true,"labels":["person name"]})"));
    // A string or list in place of the whole block is handed on unchanged, so code that reads
    // "stt" or "providers" cannot count on getting an object.
    EXPECT_EQ(c.get("stt"), "tiny");
    EXPECT_EQ(c.get("providers"), Json::parse(R"(["odd"])"));
}

TEST(LoadConfig, MissingFileIsCopiedFromTheExampleOwnerOnly) {
    SettingsDir s;
    const std::string example = "{\n    \"hotkey\": \"f9\",\n    \"note\": \"caf\\u00e9\"\n}\n";
    s.dir.write("res/config.json.example", example);
    LogCapture logs;
    Config c = s.load();
    EXPECT_EQ(c.get_string("hotkey"), "f9");
    EXPECT_EQ(s.config_bytes(), example);
    // The file can hold API keys, so the copy must be readable by its owner alone, whatever mode
    // the example has.
    EXPECT_EQ(SettingsDir::mode_of(s.config_path()), 0600u);
    EXPECT_TRUE(logs.contains("[INFO] Created config from template: " + s.config_path().string()));
}

TEST(LoadConfig, NoFileAndNoExampleUsesDefaultsAndSavesFail) {
    SettingsDir s;
    LogCapture logs;
    EXPECT_EQ(s.load().snapshot(), DEFAULTS());
    EXPECT_FALSE(fs::exists(s.config_path()));
    // Saving does not create the file, even though the load before it succeeded with defaults.
    EXPECT_FALSE(save_config_key("hotkey", "f1", s.config_path()));
    EXPECT_TRUE(logs.contains("[ERROR] Failed to save config key 'hotkey': "));
    EXPECT_FALSE(fs::exists(s.config_path()));
}

// Whatever the parser cannot turn into a value counts as broken, not as unreadable: a
// number beyond double range, and nesting so deep that copying the value would overflow the
// stack (checked while parsing, so start-up never builds it).
TEST(LoadConfig, BrokenFileIsKeptAsideAndDefaultsUsed) {
    // Each problem is a fragment of the message expected in the log. Text that parses but is a
    // list or a string gets its own message, while an empty file counts as a parse error.
    const struct {
        std::string bytes;
        const char* problem;
    } broken_files[] = {
        {"{\"hotkey\": \"f13\",", "parse error at line 1"},
        {"[\"not\", \"an object\"]", "does not hold a JSON object"},
        {"", "parse error"},
        {"\"text\"", "does not hold a JSON object"},
        {"{\"hotkey\": \"f13\", \"min_duration\": 1e400}", "number overflow parsing '1e400'"},
        {"{\"hotkey\": \"f13\", \"x\": " + testing::nested_json(3000) + "}",
         "nested more than 512 levels deep"},
        {testing::nested_json(100000, true), "nested more than 512 levels deep"},
    };
    for (const auto& [bytes, problem] : broken_files) {
        SCOPED_TRACE(bytes.substr(0, 60));
        SettingsDir s;
        s.write_config(bytes);
        LogCapture logs;
        fs::path aside;
        // The load returns usable defaults and reports the kept copy's path through the pointer,
        // so a caller can tell this case from a normal load.
        Config c = s.load(&aside);
        EXPECT_EQ(c.snapshot(), DEFAULTS());
        ASSERT_FALSE(aside.empty());
        EXPECT_EQ(aside.parent_path(), s.config_path().parent_path());
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        EXPECT_EQ(aside.filename().string().rfind("config.json.broken-", 0), 0u);
        // The kept copy has to match byte for byte, since it is all that remains of the user's
        // settings.
        EXPECT_EQ(s.dir.read("data/" + aside.filename().string()), bytes);
        // A fresh file lets later saves work.
        EXPECT_EQ(s.config_bytes(), "{}\n");
        EXPECT_TRUE(save_config_key("hotkey", "f2", s.config_path()));
        std::string all = logs.all();
        EXPECT_NE(all.find("[ERROR] Config file " + s.config_path().string()), std::string::npos);
        EXPECT_NE(all.find(aside.string()), std::string::npos);
        EXPECT_NE(all.find(problem), std::string::npos) << all;
    }
}

// The parser quotes the token it was reading when it failed; in a hand-edited config.json
// that token is often the API key whose closing quote went missing. Neither loading nor
// saving may copy it into the log, while the place of the mistake is still named.
TEST(LoadConfig, BrokenFileNeverCopiesItsTextIntoTheLog) {
    const std::string secret = "gsk_Zq81SECRETk3y";
    // The three files fail in different places: a string that runs into a line break, one that
    // runs into the end of the file, and one with an invalid escape.
    const std::string broken_files[] = {
        "{\"providers\": {\"groq\": {\"key\": \"" + secret + ",\n  \"model\": \"x\"}}}",
        "{\"hotkey\": \"f13\",\n \"groq_api_key\": \"" + secret,
        "{\"groq_api_key\": \"" + secret + "\\q\"}",
    };
    for (const std::string& bytes : broken_files) {
        SCOPED_TRACE(bytes);
        SettingsDir s;
        s.write_config(bytes);
        LogCapture logs;
        // Saving has to be tried before loading. The load moves the broken file aside and leaves a
        // valid one, after which the save would succeed and its error message would go untested.
        EXPECT_FALSE(save_config_key("hotkey", "f1", s.config_path()));
        fs::path aside;
        s.load(&aside);
        ASSERT_FALSE(aside.empty());
        std::string all = logs.all();
        // The search leaves out the first four characters, "gsk_", so it also finds a key that was
        // logged without its prefix.
        EXPECT_EQ(all.find(secret.substr(4)), std::string::npos) << all;
        EXPECT_NE(all.find("parse error at line "), std::string::npos) << all;
    }
}

TEST(LoadConfig, ValidFileReportsNoAsidePath) {
    SettingsDir s;
    s.write_config("{}");
    // Starting from a non-empty path proves that the load clears it. A caller may then reuse one
    // variable and rely on empty() to mean that nothing was set aside.
    fs::path aside = "stale";
    s.load(&aside);
    EXPECT_TRUE(aside.empty());
}

TEST(SaveConfigKey, FileBytesExactly) {
    SettingsDir s;
    // The keys are out of alphabetical order on purpose for the check below: a replaced key keeps
    // its place and new keys go to the end.
    s.write_config(R"({"b": 1, "a": {"x": [1, 2]}, "z": "keep"})");
    // Saving replaces the value whole, unlike the merge on load: the old "x" inside "a" is gone
    // afterwards.
    ASSERT_TRUE(save_config_key("a", Json::parse(R"({"y": true})"), s.config_path()));
    ASSERT_TRUE(save_config_key("new", "caf\xc3\xa9 \xe2\x80\x94 ok", s.config_path()));
    ASSERT_TRUE(save_config_key("list", Json::array({"x", 2}), s.config_path()));
    EXPECT_EQ(s.config_bytes(),
              "{\n"
              "    \"b\": 1,\n"
              "    \"a\": {\n"
              "        \"y\": true\n"
              "    },\n"
              "    \"z\": \"keep\",\n"
              "    \"new\": \"caf\\u00e9 \\u2014 ok\",\n"
              "    \"list\": [\n"
              "        \"x\",\n"
              "        2\n"
              "    ]\n"
              "}\n");
    EXPECT_EQ(SettingsDir::mode_of(s.config_path()), 0600u);
    // A finished save must leave no temporary file behind in the data directory.
    EXPECT_FALSE(fs::exists(s.dir / "data" / "config.json.tmp"));
}

TEST(SaveConfigKey, UnknownKeysSurviveSavesAndLoads) {
    SettingsDir s;
    s.write_config(R"({"my_own": {"deep": 1}})");
    save_config_key("hotkey", "f5", s.config_path());
    Config c = s.load();
    EXPECT_EQ(c.get("my_own"), Json::parse(R"({"deep":1})"));
    EXPECT_EQ(s.config_file()["my_own"], Json::parse(R"({"deep":1})"));
    EXPECT_EQ(c.get_string("hotkey"), "f5");
}

TEST(SaveConfigKey, UnusableFileIsLeftAsItWas) {
    // One directory serves all rounds, because each round overwrites the file with its own bytes
    // first.
    SettingsDir s;
    for (const std::string& bytes :
         {std::string("{broken"), std::string("[1]"),
          std::string("{\"hotkey\": \"f13\", \"min_duration\": 1e400}"),
          "{\"hotkey\": \"f13\", \"x\": " + testing::nested_json(100000) + "}"}) {
        SCOPED_TRACE(bytes.substr(0, 60));
        s.write_config(bytes);
        LogCapture logs;
        EXPECT_FALSE(save_config_key("hotkey", "f1", s.config_path()));
        EXPECT_TRUE(logs.contains("[ERROR] Failed to save config key 'hotkey': "));
        // A refused save neither repairs the file nor moves it aside; that is left to the load.
        EXPECT_EQ(s.config_bytes(), bytes);
    }
}

TEST(GroqMigration, LegacyKeyMovesIntoProvidersOnce) {
    SettingsDir s;
    s.write_config(R"({"groq_api_key": "  gsk_legacy  ", "hotkey": "f13"})");
    LogCapture logs;
    Config c = s.load();
    EXPECT_TRUE(logs.contains("[INFO] Migrated legacy groq_api_key into providers.groq.key"));
    Json file = s.config_file();
    // This file had no providers block, so only groq is written, with the key trimmed and the
    // default model added. The other providers come from the defaults in memory, as the openai
    // check below shows.
    EXPECT_EQ(file["providers"],
              Json::parse(R"({"groq":{"key":"gsk_legacy","model":"llama-3.3-70b-versatile"}})"));
    EXPECT_EQ(file["active_provider"], "groq");
    // The legacy entry stays in the file, blanks included; the key is copied, not removed.
    EXPECT_EQ(file["groq_api_key"], "  gsk_legacy  ");
    EXPECT_EQ(file["hotkey"], "f13");
    EXPECT_EQ(c.get("providers")["groq"]["key"], "gsk_legacy");
    EXPECT_EQ(c.get("providers")["openai"], DEFAULTS()["providers"]["openai"]);
    EXPECT_EQ(c.get_string("active_provider"), "groq");
    EXPECT_EQ(c.get_string("groq_api_key"), "  gsk_legacy  ");

    // The legacy key is still there, so what stops a second migration is that providers.groq.key
    // is now filled. Equal bytes show that the second load wrote nothing.
    std::string after_first = s.config_bytes();
    LogCapture again;
    Config c2 = s.load();
    EXPECT_EQ(s.config_bytes(), after_first);
    EXPECT_FALSE(again.contains("Migrated"));
    EXPECT_EQ(c2.snapshot(), c.snapshot());
}

TEST(GroqMigration, ActsOnlyWhenTheProviderKeyIsEmpty) {
    // The rows in turn: a provider key already set wins; a legacy key of blanks counts as none; a
    // chosen provider, openai, stays active although the key moves; an empty choice becomes groq.
    struct Case {
        const char* file;
        bool acts;
        const char* active_after;
    } cases[] = {
        {R"({"groq_api_key": "k", "providers": {"groq": {"key": "set"}}})", false, "groq"},
        {R"({"groq_api_key": "   "})", false, "groq"},
        {R"({"groq_api_key": "k", "active_provider": "openai",
             "providers": {"openai": {"key": "o"}}})",
         true, "openai"},
        {R"({"groq_api_key": "k", "active_provider": ""})", true, "groq"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        SettingsDir s;
        s.write_config(c.file);
        Config config = s.load();
        // Whether the migration acted is read from the file: any write changes its bytes.
        // config_bytes gives a std::string, so this compares contents and not pointers.
        EXPECT_EQ(s.config_bytes() != c.file, c.acts);
        EXPECT_EQ(config.get_string("active_provider"), c.active_after);
        if (c.acts) {
            EXPECT_EQ(config.get("providers")["groq"]["key"], "k");
            // Memory and disk are checked separately, since updating just one of them would lose
            // the key at the next start or hide it until then.
            EXPECT_EQ(s.config_file()["providers"]["groq"]["key"], "k");
            EXPECT_EQ(s.config_file()["active_provider"], c.active_after);
        }
    }
}

TEST(GroqMigration, ExistingProvidersAreWrittenBackMerged) {
    SettingsDir s;
    s.write_config(R"({"groq_api_key": "k", "providers": {"openai": {"key": "o"}}})");
    s.load();
    Json providers = s.config_file()["providers"];
    EXPECT_EQ(providers["openai"]["key"], "o");
    EXPECT_EQ(providers["groq"]["key"], "k");
    // The block already existed, so it is written back merged with the defaults: groq, openai,
    // anthropic, google and custom make five. The file in the first migration test had no block
    // and got groq alone.
    EXPECT_EQ(providers.size(), 5u);
}

}  // namespace
}  // namespace quillet
