#pragma once
// One way of running Whisper on this machine (the CTranslate2-format engine, or the
// Apple-silicon runtime on a Mac). stt_local picks one per process and hands it recordings.
//
// Threading: implementations must allow warm_up() and transcribe_bytes() from several
// threads at once (the warm-up thread and overlapping dictations).
#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/error.h"

namespace quillet {

struct BackendTranscript {
    std::string text;      // trimmed
    std::string language;  // detected, or the requested one when the runtime reports none
};

class SttBackend {
  public:
    virtual ~SttBackend() = default;
    // Prepares the model for (size, compute setting) ahead of the first dictation.
    virtual void warm_up(const std::string& model_size, const std::string& compute) = 0;
    // `language` "auto" or empty means detect; `audio_format` "ogg" or "wav".
    virtual BackendTranscript transcribe_bytes(std::string_view audio,
                                               const std::string& model_size,
                                               const std::string& compute,
                                               const std::string& language,
                                               const std::string& audio_format) = 0;
    // A short name of the runtime for the log line.
    virtual std::string runtime_name() const = 0;
};

// Raised when the configured model has not been downloaded yet.
class ModelNotDownloadedError : public Error {
  public:
    using Error::Error;
};

// The presence test both backends run: {models}/whisper/{size}/model.bin must exist.
// Returns the model directory; throws ModelNotDownloadedError with the message for the user.
std::filesystem::path _ensure_model(const std::filesystem::path& models_dir,
                                    const std::string& model_size);

}  // namespace quillet
