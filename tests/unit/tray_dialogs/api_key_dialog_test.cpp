#include "core/tray/api_key_dialog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/api_key.h"
#include "core/util/text.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace quillet::tray {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordingShell;

const std::string GROQ_KEY = "gsk_" + std::string(44, 'a') + "WXYZ1234";  // 56 characters

class ApiKeyDialogTest : public ::testing::Test {
  protected:
    ApiKeyDialogTest() {
        dir.write("config.json", R"({"language": "en"})");
        config.set("groq_console_url", "https://keys.example/console");
    }
    void store_key(const std::string& key) {
        config.set("groq_api_key", key);
        dir.write("config.json", Json{{"groq_api_key", key}}.dump());
    }
    Json file() const { return Json::parse(dir.read("config.json")); }
    void run() { run_api_key_dialog(config, shell, dir / "config.json"); }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& call : shell.calls())
            out.push_back(call.kind);
        return out;
    }

    testing::TempDir dir;
    Config config;
    RecordingShell shell;
    testing::LogCapture logs;
};

TEST(MaskApiKey, LongKeysShowEightThenFourShortKeysNothing) {
    ASSERT_EQ(GROQ_KEY.size(), 56u);
    EXPECT_EQ(mask_api_key(GROQ_KEY), "gsk_aaaa...1234");
    EXPECT_EQ(mask_api_key("abcdefghijklm"), "abcdefgh...jklm");  // 13: the rule applies
    for (const char* shortkey : {"abcdefghijkl", "gsk_12", "x"}) {
        SCOPED_TRACE(shortkey);
        const std::string masked = mask_api_key(shortkey);
        EXPECT_EQ(masked, "********");
    }
}

TEST_F(ApiKeyDialogTest, StoredKeyIsShownMaskedAndNeverPrefilled) {
    store_key("  " + GROQ_KEY + " ");
    run();  // cancelled: nothing scripted
    const auto calls = shell.calls();
    ASSERT_EQ(calls.size(), 1u);  // no browser offer while a key exists
    EXPECT_EQ(calls[0].kind, "ask_string");
    EXPECT_EQ(calls[0].title, "Groq API Key");
    EXPECT_EQ(calls[0].subtitle, "");  // the default text
    EXPECT_EQ(calls[0].message,
              "Current key: gsk_aaaa...1234\n\nPaste a new key to replace it, or cancel.");
    EXPECT_EQ(config.get_string("groq_api_key"), "  " + GROQ_KEY + " ");
}

TEST_F(ApiKeyDialogTest, ShortStoredKeyNeverAppearsInTheMessage) {
    store_key("gsk_secret");
    run();
    ASSERT_EQ(shell.calls().size(), 1u);
    EXPECT_THAT(shell.calls()[0].message, Not(HasSubstr("secret")));
    EXPECT_THAT(shell.calls()[0].message, HasSubstr("Current key: ********\n\n"));
}

TEST_F(ApiKeyDialogTest, WithoutKeyOffersTheBrowserFirst) {
    for (bool open_browser : {true, false}) {
        SCOPED_TRACE(open_browser);
        RecordingShell fresh;
        fresh.answer_bool(open_browser);
        config.set("groq_api_key", "   ");  // blank counts as no key
        run_api_key_dialog(config, fresh, dir / "config.json");
        const auto calls = fresh.calls();
        ASSERT_EQ(calls.size(), open_browser ? 3u : 2u);
        EXPECT_EQ(calls[0].kind, "ask_ok_cancel");
        EXPECT_EQ(calls[0].title, "Groq API Key");
        EXPECT_EQ(calls[0].message, "Open browser to get a free Groq API key?");
        if (open_browser) {
            EXPECT_EQ(calls[1].kind, "open_url");
            EXPECT_EQ(calls[1].message, "https://keys.example/console");
        }
        const auto& prompt = calls.back();
        EXPECT_EQ(prompt.kind, "ask_string");
        EXPECT_EQ(prompt.message,
                  "You need a Groq API key to use Quillet.\n\nClick OK, then paste your key. If "
                  "you don't have one, cancel and visit https://keys.example/console to get a "
                  "free key.");
    }
}

TEST_F(ApiKeyDialogTest, CancelOrBlanksChangeNothingAndSayNothing) {
    store_key(GROQ_KEY);
    const std::string before = dir.read("config.json");
    for (std::optional<std::string> answer :
         {std::optional<std::string>{}, std::optional<std::string>{""},
          std::optional<std::string>{"  \t\n "}}) {
        shell.answer_text(answer);
        run();
    }
    EXPECT_EQ(kinds(), (std::vector<std::string>{"ask_string", "ask_string", "ask_string"}));
    EXPECT_EQ(config.get_string("groq_api_key"), GROQ_KEY);
    EXPECT_EQ(dir.read("config.json"), before);
    EXPECT_FALSE(logs.contains("Groq API key updated"));
}

TEST_F(ApiKeyDialogTest, OtherCompaniesKeysAreRefusedAndNothingIsSaved) {
    store_key(GROQ_KEY);
    const std::string before = dir.read("config.json");
    const std::string pasted[] = {std::string(api_key::XAI_KEY_PREFIX) + "grokkey123456789",
                                  " sk-ant-api03-abcdefgh", "sk-proj-abcdefgh"};
    for (const auto& key : pasted) {
        SCOPED_TRACE(key);
        RecordingShell fresh;
        fresh.answer_text(key);
        run_api_key_dialog(config, fresh, dir / "config.json");
        const auto calls = fresh.calls();
        ASSERT_EQ(calls.size(), 2u);
        const std::string warning = api_key::describe_non_groq_key(key);
        ASSERT_FALSE(warning.empty());
        EXPECT_EQ(calls[1].kind, "show_alert");
        EXPECT_EQ(calls[1].title, "Wrong API key service");
        EXPECT_EQ(calls[1].message, warning);
        EXPECT_TRUE(logs.contains("Rejecting non-Groq API key: " + warning));
        EXPECT_THAT(logs.all(), Not(HasSubstr(text::trim(key))));
    }
    EXPECT_THAT(api_key::describe_non_groq_key(pasted[0]), HasSubstr("Grok (xAI)"));
    EXPECT_EQ(config.get_string("groq_api_key"), GROQ_KEY);
    EXPECT_EQ(dir.read("config.json"), before);
}

TEST_F(ApiKeyDialogTest, AcceptedKeyIsTrimmedStoredPersistedAndNeverLogged) {
    const std::string new_key = "gsk_" + std::string(48, 'n') + "9876";
    shell.answer_bool(false);
    shell.answer_text("  " + new_key + "\n");
    run();
    EXPECT_EQ(config.get_string("groq_api_key"), new_key);
    EXPECT_EQ(file()["groq_api_key"], new_key);
    EXPECT_EQ(file()["language"], "en");  // other keys kept
    const auto calls = shell.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].kind, "show_alert");
    EXPECT_EQ(calls[2].title, "Quillet");
    EXPECT_EQ(calls[2].message, "API key saved!");
    EXPECT_TRUE(logs.contains("Groq API key updated"));
    EXPECT_THAT(logs.all(), Not(HasSubstr("nnnnnnnn")));
}

TEST_F(ApiKeyDialogTest, UnwritableFileIsNotReportedAsSaved) {
    const auto missing = dir / "nowhere" / "config.json";
    shell.answer_bool(false);
    shell.answer_text(GROQ_KEY);
    run_api_key_dialog(config, shell, missing);
    EXPECT_EQ(config.get_string("groq_api_key"), GROQ_KEY);  // in use for this session
    const auto calls = shell.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].kind, "show_alert");
    EXPECT_NE(calls[2].message, "API key saved!");
    EXPECT_THAT(calls[2].message, HasSubstr("could not be written"));
    EXPECT_FALSE(logs.contains("Groq API key updated"));
}

}  // namespace
}  // namespace quillet::tray
