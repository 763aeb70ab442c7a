#include "core/lifecycle/startup_steps.h"

#include "core/util/logging.h"
#include "platform/system_calls.h"

namespace quillet::lifecycle {

bool should_show_onboarding(const Config& config) {
    Json done = config.get("onboarding_completed");
    return !(done.is_boolean() && done.get<bool>());
}

void run_onboarding_if_needed(Config& config, OnboardingPort* wizard,
                              const std::function<Config()>& reload) {
    if (!should_show_onboarding(config))
        return;
    auto log = logging::get();
    if (!wizard) {
        log->info(
            "First-launch wizard is not part of this build; continuing with the current "
            "settings");
        return;
    }
    log->info("Showing first-launch onboarding wizard");
    try {
        wizard->show_onboarding(config);
    } catch (const std::exception& e) {
        log->warn("First-launch wizard failed (non-fatal): {}", e.what());
    }
    try {
        config.replace_all(reload().snapshot());
    } catch (const std::exception& e) {
        log->warn("Reloading the configuration after the wizard failed (non-fatal): {}", e.what());
    }
}

void point_model_cache_at(const std::filesystem::path& models_dir) {
    system_calls::set_environment_default("HF_HOME", models_dir);
    system_calls::set_environment_default("TRANSFORMERS_CACHE", models_dir);
}

void prepare_local_mode(const Config& config,
                        const std::function<std::filesystem::path()>& models_dir,
                        LocalModelsPort& models) {
    if (config.get_string("mode") != "local")
        return;
    auto log = logging::get();
    try {
        std::filesystem::path dir = models_dir();
        Json stt = config.get("stt");
        std::string size = "medium.en";
        if (stt.is_object() && stt.contains("model_size") && stt["model_size"].is_string()) {
            size = stt["model_size"].get<std::string>();
        }
        if (models.is_whisper_present(dir, size) && models.is_gliner_present(dir)) {
            models.warm_up_recogniser(config);
            models.warm_up_redaction(dir);
            log->info("Local mode: models present, warm-up scheduled");
        } else {
            log->info("Local mode: models missing, starting background download");
            models.kickoff_download(dir);
        }
    } catch (const std::exception& e) {
        log->warn("Local-mode preparation failed (non-fatal): {}", e.what());
    }
}

}  // namespace quillet::lifecycle
