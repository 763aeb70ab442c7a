#include "core/lifecycle/startup_steps.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "app/pending_local_models.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quillet::lifecycle {
namespace {

namespace fs = std::filesystem;

class RecordingWizard : public OnboardingPort {
  public:
    void show_onboarding(Config& config) override {
        ++shown;
        // The wizard writes its choices into the file; what it sets in memory is not trusted.
        config.set("hotkey", "f13");
        if (fail)
            throw std::runtime_error("display went away");
    }
    int shown = 0;
    bool fail = false;
};

TEST(Onboarding, DueUnlessCompletedIsTrue) {
    struct Case {
        Json value;
        bool due;
    };
    const Case cases[] = {{Json(), true},
                          {Json(false), true},
                          {Json("true"), true},
                          {Json(1), true},
                          {Json(true), false}};
    for (const auto& c : cases) {
        Config config;
        if (!c.value.is_null())
            config.set("onboarding_completed", c.value);
        EXPECT_EQ(should_show_onboarding(config), c.due) << c.value.dump();
    }
}

TEST(Onboarding, WizardRunsThenConfigurationIsReloaded) {
    testing::LogCapture logs;
    Config config(Json{{"onboarding_completed", false}, {"hotkey", "alt_r"}});
    RecordingWizard wizard;
    int reloads = 0;
    run_onboarding_if_needed(config, &wizard, [&] {
        ++reloads;
        return Config(
            Json{{"onboarding_completed", true}, {"hotkey", "ctrl_r"}, {"mode", "local"}});
    });
    EXPECT_EQ(wizard.shown, 1);
    EXPECT_EQ(reloads, 1);
    // The reloaded file is now the shared configuration, in place.
    EXPECT_EQ(config.get_string("hotkey"), "ctrl_r");
    EXPECT_EQ(config.get_string("mode"), "local");
    EXPECT_TRUE(logs.contains("[INFO] Showing first-launch onboarding wizard"));
}

TEST(Onboarding, CompletedMeansNoWizardAndNoReload) {
    Config config(Json{{"onboarding_completed", true}});
    RecordingWizard wizard;
    run_onboarding_if_needed(config, &wizard, []() -> Config { throw std::logic_error("reload"); });
    EXPECT_EQ(wizard.shown, 0);
}

TEST(Onboarding, FailingWizardStillReloadsAndStartupGoesOn) {
    testing::LogCapture logs;
    Config config(Json{{"hotkey", "alt_r"}});
    RecordingWizard wizard;
    wizard.fail = true;
    run_onboarding_if_needed(config, &wizard, [] { return Config(Json{{"hotkey", "f2"}}); });
    EXPECT_EQ(config.get_string("hotkey"), "f2");
    EXPECT_TRUE(
        logs.contains("[WARNING] First-launch wizard failed (non-fatal): display went away"));
}

TEST(Onboarding, WithoutAWizardNothingBlocksOrChanges) {
    testing::LogCapture logs;
    Config config(Json{{"hotkey", "alt_r"}});
    bool reloaded = false;
    run_onboarding_if_needed(config, nullptr, [&] {
        reloaded = true;
        return Config();
    });
    EXPECT_FALSE(reloaded);
    EXPECT_EQ(config.get_string("hotkey"), "alt_r");
    EXPECT_TRUE(logs.contains("First-launch wizard is not part of this build"));
}

class RecordingModels : public LocalModelsPort {
  public:
    bool is_whisper_present(const fs::path& dir, const std::string& size) override {
        calls.push_back("whisper? " + dir.string() + " " + size);
        return whisper;
    }
    bool is_gliner_present(const fs::path&) override {
        calls.push_back("gliner?");
        return gliner;
    }
    void warm_up_recogniser(const Config&) override { calls.push_back("warm stt"); }
    void warm_up_redaction(const fs::path&) override { calls.push_back("warm redact"); }
    void kickoff_download(const fs::path& dir) override {
        calls.push_back("download " + dir.string());
        if (fail_download)
            throw std::runtime_error("disk full");
    }
    bool whisper = false, gliner = false, fail_download = false;
    std::vector<std::string> calls;
};

bool called(const RecordingModels& m, const std::string& what) {
    for (const auto& c : m.calls) {
        if (c.rfind(what, 0) == 0)
            return true;
    }
    return false;
}

TEST(LocalModePreparation, ChoosesWarmUpOrDownload) {
    struct Case {
        const char* name;
        std::string mode;
        bool whisper, gliner;
        bool warm, download;
    };
    const Case cases[] = {
        {"cloud mode does nothing", "cloud", true, true, false, false},
        {"both present: warm-up", "local", true, true, true, false},
        {"no whisper: download", "local", false, true, false, true},
        {"no gliner: download", "local", true, false, false, true},
        {"nothing on disk: download", "local", false, false, false, true},
    };
    for (const auto& c : cases) {
        testing::LogCapture logs;
        RecordingModels models;
        models.whisper = c.whisper;
        models.gliner = c.gliner;
        Config config(Json{{"mode", c.mode}, {"stt", {{"model_size", "small"}}}});
        prepare_local_mode(
            config, [] { return fs::path("/m"); }, models);
        EXPECT_EQ(called(models, "warm stt") && called(models, "warm redact"), c.warm) << c.name;
        EXPECT_EQ(called(models, "download /m"), c.download) << c.name;
        if (c.mode == "local") {
            ASSERT_FALSE(models.calls.empty()) << c.name;
            EXPECT_EQ(models.calls.front(), "whisper? /m small") << c.name;
        } else {
            EXPECT_TRUE(models.calls.empty()) << c.name;
        }
    }
}

TEST(LocalModePreparation, DefaultModelSizeAndFailuresAreWarnings) {
    testing::LogCapture logs;
    RecordingModels models;
    models.fail_download = true;
    Config config(Json{{"mode", "local"}});
    prepare_local_mode(
        config, [] { return fs::path("/m"); }, models);
    EXPECT_EQ(models.calls.front(), "whisper? /m medium.en");
    EXPECT_TRUE(logs.contains("[WARNING] Local-mode preparation failed (non-fatal): disk full"));

    RecordingModels untouched;
    prepare_local_mode(
        config, []() -> fs::path { throw std::runtime_error("no home directory"); }, untouched);
    EXPECT_TRUE(untouched.calls.empty());
    EXPECT_TRUE(
        logs.contains("[WARNING] Local-mode preparation failed (non-fatal): no home directory"));
}

TEST(ModelCache, PointsAtTheModelsFolderUnlessTheUserChoseOne) {
    struct Case {
        const char* hf_home;
        const char* transformers_cache;
        std::string expected_hf_home;
        std::string expected_transformers_cache;
    };
    const Case cases[] = {
        {nullptr, nullptr, "/data/models", "/data/models"},
        {"/mine/hf", nullptr, "/mine/hf", "/data/models"},
        {nullptr, "/mine/cache", "/data/models", "/mine/cache"},
        {"/mine/hf", "/mine/cache", "/mine/hf", "/mine/cache"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hf_home ? c.hf_home : "-") + " " +
                     (c.transformers_cache ? c.transformers_cache : "-"));
        testing::ScopedEnv hf_home("HF_HOME", c.hf_home);
        testing::ScopedEnv transformers_cache("TRANSFORMERS_CACHE", c.transformers_cache);
        point_model_cache_at("/data/models");
        EXPECT_EQ(hf_home.value(), c.expected_hf_home);
        EXPECT_EQ(transformers_cache.value(), c.expected_transformers_cache);
    }
}

TEST(PendingLocalModels, PresenceFollowsTheModelsFolderLayout) {
    testing::TempDir dir;
    app::PendingLocalModels models;
    EXPECT_FALSE(models.is_whisper_present(dir.path(), "medium.en"));
    EXPECT_FALSE(models.is_gliner_present(dir.path()));

    fs::create_directories(dir / "whisper/medium.en");  // folder without model.bin
    dir.write("gliner/config.json", "{}");              // JSON only
    EXPECT_FALSE(models.is_whisper_present(dir.path(), "medium.en"));
    EXPECT_FALSE(models.is_gliner_present(dir.path()));

    dir.write("whisper/medium.en/model.bin", "x");
    dir.write("gliner/snapshots/abc/pytorch_model.bin", "x");
    EXPECT_TRUE(models.is_whisper_present(dir.path(), "medium.en"));
    EXPECT_FALSE(models.is_whisper_present(dir.path(), "small"));
    EXPECT_TRUE(models.is_gliner_present(dir.path()));
}

}  // namespace
}  // namespace quillet::lifecycle
