#pragma once
// The local private pipeline: recognise on this machine, replace personal details by
// placeholders, send only the placeholder text to the user's provider, put the details back
// and record what left the machine in the audit log. Split in two halves so the companion
// server can build its procedure prompt from the redacted text between them.
//
// Under no failure does anything but the placeholder text reach the provider: a failed
// redaction model, before or during the dictation, refuses the whole dictation.
//
// Threading: the halves run on the caller's thread (a dictation worker or a companion
// request) and keep no state between calls; several may run at once.
#include <filesystem>
#include <mutex>
#include <string>

#include "core/dictation/background.h"
#include "core/dictation/ports.h"
#include "core/util/os_kind.h"

namespace quillet::dictation {

// Handed from the recognition-and-redaction half to the cleanup half.
struct LocalStageResult {
    std::string raw;       // the recogniser's transcript, unredacted
    std::string redacted;  // with placeholders; equal to raw when redaction is off or empty
    EntityMap entity_map;
    std::string provider;  // empty for an empty transcript
    ProviderConfig prov_cfg;
    std::string language = "en";
    long long latency_ms = 0;
    bool _empty = false;
    // The recogniser's own result, returned unchanged for an empty transcript.
    TranscriptionResult recognised;
};

// The Whisper size local mode downloads and tests for, whatever `stt.model_size` says.
inline constexpr const char* LOCAL_WHISPER_SIZE = "medium.en";

class LocalPipeline {
  public:
    LocalPipeline(LocalRecognizer& recognizer, Redactor& redactor, LlmProviders& providers,
                  AuditLog& audit, ModelStore& models)
        : recognizer_(recognizer),
          redactor_(redactor),
          providers_(providers),
          audit_(audit),
          models_(models) {}

    // Fails on a recogniser failure or a redaction-model failure.
    LocalStageResult _run_local_pipeline_split_stt(const std::string& audio, const Config& config,
                                                   double duration, std::string_view format);
    // Fails only on unexpected errors; a provider failure is absorbed.
    TranscriptionResult _run_local_pipeline_split_clean(const LocalStageResult& stage,
                                                        const Config& config,
                                                        const std::string& template_prompt);
    TranscriptionResult _run_local_pipeline(const std::string& audio, const Config& config,
                                            double duration, std::string_view format,
                                            const std::string& template_prompt);

  private:
    LocalRecognizer& recognizer_;
    Redactor& redactor_;
    LlmProviders& providers_;
    AuditLog& audit_;
    ModelStore& models_;
};

// The one background download of the local models per process (retried after a failure).
//
// Threading: kickoff is safe from any thread; concurrent calls start one download.
class LocalModelDownloads {
  public:
    LocalModelDownloads(ModelStore& models, Shell& shell, ThreadStarter& threads, OsKind os)
        : models_(models), shell_(shell), threads_(threads), os_(os) {}

    // Starts the download unless one has started and not failed; returns at once.
    void _kickoff_local_models_download(const std::filesystem::path& models_dir);
    bool download_started() const;

  private:
    void download(const std::filesystem::path& models_dir);
    void post(const std::string& heading, const std::string& text);

    ModelStore& models_;
    Shell& shell_;
    ThreadStarter& threads_;
    OsKind os_;
    mutable std::mutex mu_;
    bool started_ = false;
};

// Number of white-space separated words.
int count_words(std::string_view text);

}  // namespace quillet::dictation
