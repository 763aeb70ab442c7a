#pragma once
// The local-mode port used until the on-machine recogniser, redaction model and model
// downloader are built in: presence follows the models folder's layout; warm-up and
// download say in the log that they are not available yet.
//
// Threading: stateless; safe from any thread.
#include "core/lifecycle/startup_steps.h"

namespace quillet::app {

class PendingLocalModels : public lifecycle::LocalModelsPort {
  public:
    bool is_whisper_present(const std::filesystem::path& models_dir,
                            const std::string& size) override;
    bool is_gliner_present(const std::filesystem::path& models_dir) override;
    void warm_up_recogniser(const Config& config) override;
    void warm_up_redaction(const std::filesystem::path& models_dir) override;
    void kickoff_download(const std::filesystem::path& models_dir) override;
};

}  // namespace quillet::app
