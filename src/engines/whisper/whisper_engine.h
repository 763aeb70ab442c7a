#pragma once
// A loaded Whisper model directory ({models}/whisper/{size}/: model.bin, config.json, the
// vocabulary) that turns an audio file into text: decode to 16 kHz, voice-activity chunks of
// at most 30 s, log-mel, encoder, greedy decoding, chunks joined in order.
//
// Threading: transcribe_file() may be called from any thread; calls on one engine are
// serialised (the model itself is reentrant, but two runs at once would only split the
// same cores and double the working memory).
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engines/whisper/greedy_decoder.h"
#include "engines/whisper/log_mel.h"
#include "engines/whisper/tokenizer.h"
#include "engines/whisper/vad.h"
#include "engines/whisper/whisper_model.h"

namespace quillet::whisper {

struct Transcript {
    std::string text;      // trimmed; empty when nobody spoke
    std::string language;  // detected or requested code
};

class WhisperEngine {
  public:
    static std::unique_ptr<WhisperEngine> load(const std::filesystem::path& model_dir);
    WhisperEngine(std::unique_ptr<WhisperModel> model, Tokenizer tokenizer, ModelConfig config);

    // `language`: a code, or nothing to detect it (multilingual models; English-only
    // models always report "en").
    Transcript transcribe_file(const std::filesystem::path& audio,
                               const std::optional<std::string>& language);
    Transcript transcribe_samples(const std::vector<float>& audio,
                                  const std::optional<std::string>& language);

    const WhisperModel& model() const { return *model_; }
    const Tokenizer& tokenizer() const { return tokenizer_; }
    VadOptions& vad_options() { return vad_; }

  private:
    std::mutex mu_;
    std::unique_ptr<WhisperModel> model_;
    Tokenizer tokenizer_;
    ModelConfig config_;
    LogMel mel_;
    VadOptions vad_;
};

}  // namespace quillet::whisper
