#pragma once
// Greedy (beam 1) decoding of one 30 s window without timestamps: the prompt for English-only
// and multilingual models, language detection, the suppression rules, the length cap and
// end of text.
//
// Threading: a GreedyDecoder only reads the model, tokenizer and configuration; decode()
// may run on several threads at once.
#include <filesystem>
#include <string>
#include <vector>

#include "engines/nn/tensor.h"
#include "engines/whisper/tokenizer.h"
#include "engines/whisper/whisper_model.h"

namespace quillet::whisper {

// The decoding lists of config.json beside model.bin.
struct ModelConfig {
    std::vector<int> suppress_ids;        // never emitted
    std::vector<int> suppress_ids_begin;  // not emitted as the first token (blank, EOT)
    std::vector<int> lang_ids;            // the language tokens, for detection

    // Reads config.json; when absent (older conversions) the lists default to nothing
    // suppressed, blank and EOT at the start, and the tokenizer's language tokens.
    static ModelConfig load(const std::filesystem::path& model_dir, const Tokenizer& tokenizer);
    static ModelConfig defaults(const Tokenizer& tokenizer);
};

// Whisper's own limit on new tokens per window (half the decoder context).
inline constexpr size_t MAX_NEW_TOKENS = 224;

class GreedyDecoder {
  public:
    GreedyDecoder(const WhisperModel& model, const Tokenizer& tokenizer, const ModelConfig& config);

    // The most probable language token after SOT, as its code ("en" for English-only models).
    std::string detect_language(const nn::Tensor& encoded) const;
    // [SOT, notimestamps] for English-only models; [SOT, language, transcribe, notimestamps]
    // for multilingual ones. Throws Error for a language the model does not know.
    std::vector<int> prompt(const std::string& language) const;
    // The text tokens after the prompt, up to (not including) EOT.
    std::vector<int> decode(const nn::Tensor& encoded, const std::vector<int>& prompt,
                            size_t max_new_tokens = MAX_NEW_TOKENS) const;

  private:
    const WhisperModel& model_;
    const Tokenizer& tokenizer_;
    ModelConfig config_;
};

}  // namespace quillet::whisper
