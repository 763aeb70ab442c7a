#pragma once
// The start-up steps between loading the configuration and resolving the hotkeys: the
// first-launch wizard and the local-mode preparation. Each step talks to its subsystem
// through a small port, so start-up can run before those subsystems exist and tests can
// watch what it asks for.
//
// Threading: all of this runs on the main thread during start-up. The ports' warm-up and
// download calls must return at once (their work runs on threads of their own).
#include <filesystem>
#include <functional>
#include <string>

#include "core/settings/config.h"

namespace quillet::lifecycle {

// The first-launch wizard.
class OnboardingPort {
  public:
    virtual ~OnboardingPort() = default;
    // Shows the wizard and returns when the user has finished or closed it; it saves what
    // the user chose through save_config_key.
    virtual void show_onboarding(Config& config) = 0;
};

// Whether the wizard is due: onboarding_completed is not true.
bool should_show_onboarding(const Config& config);

// Runs the wizard when it is due, then reloads the configuration into `config` so the
// wizard's choices hold from the first dictation. With no wizard (nullptr) it logs that the
// wizard is skipped and goes on. A failing wizard is logged as a warning; the reload still
// happens, since the wizard may have saved some keys before failing.
void run_onboarding_if_needed(Config& config, OnboardingPort* wizard,
                              const std::function<Config()>& reload);

// What local mode needs at start-up: model presence, the two warm-ups, the download.
class LocalModelsPort {
  public:
    virtual ~LocalModelsPort() = default;
    virtual bool is_whisper_present(const std::filesystem::path& models_dir,
                                    const std::string& size) = 0;
    virtual bool is_gliner_present(const std::filesystem::path& models_dir) = 0;
    // Start background work and return at once.
    virtual void warm_up_recogniser(const Config& config) = 0;
    virtual void warm_up_redaction(const std::filesystem::path& models_dir) = 0;
    virtual void kickoff_download(const std::filesystem::path& models_dir) = 0;
};

// Points the model library's cache (HF_HOME, TRANSFORMERS_CACHE) at the models folder (the
// folder itself, as the model download does, not its gliner/ part), each only when the user
// has not set it. Call it on the main thread before any other
// thread starts: the redaction model's lazy load would otherwise change the environment on
// a worker thread while others (the UI toolkit, the HTTP client's proxy lookup) read it.
void point_model_cache_at(const std::filesystem::path& models_dir);

// In local mode: warm-up when both models are present, else the background download. Never
// waits and never fails: any error is logged as a warning and start-up goes on.
void prepare_local_mode(const Config& config,
                        const std::function<std::filesystem::path()>& models_dir,
                        LocalModelsPort& models);

}  // namespace quillet::lifecycle
