/*
 * Loads a model directory, checking that its parts agree, and runs the chain from audio samples to
 * text. load() reads the weights file first, then the vocabulary, then the configuration, which
 * needs the vocabulary. A transcription holds the engine's mutex from start to finish and passes
 * each speech chunk through mel, encoder and decoder in turn.
 */
#include "engines/whisper/whisper_engine.h"

#include "core/util/logging.h"
#include "core/util/text.h"
#include "engines/whisper/audio_decoder.h"
#include "engines/whisper/model_file.h"

namespace quillet::whisper {

std::unique_ptr<WhisperEngine> WhisperEngine::load(const std::filesystem::path& dir) {
    ModelFile file = ModelFile::read(dir / "model.bin");
    // The name is compared from binary version 2 on; an older file is judged by its tensors in
    // from_file().
    if (file.binary_version() >= 2 && file.spec_name() != "WhisperSpec") {
        throw ModelFileError((dir / "model.bin").string() + " holds a " + file.spec_name() +
                             " model, not Whisper");
    }
    if (file.spec_revision() > MAX_WHISPER_SPEC_REVISION) {
        throw ModelFileError((dir / "model.bin").string() + " uses Whisper layout revision " +
                             std::to_string(file.spec_revision()) +
                             ", newer than this version of Quillet reads (" +
                             std::to_string(MAX_WHISPER_SPEC_REVISION) + "); update Quillet");
    }
    Tokenizer tokenizer = Tokenizer::load(dir);
    ModelConfig config = ModelConfig::load(dir, tokenizer);
    auto model = WhisperModel::from_file(file);
    // Each token id needs a row in the embedding table. The table may have spare rows, but a
    // longer vocabulary would name ids that step() rejects.
    if (tokenizer.size() > model->dims().vocab) {
        throw ModelFileError("The vocabulary in " + dir.string() + " has " +
                             std::to_string(tokenizer.size()) + " tokens but model.bin only " +
                             std::to_string(model->dims().vocab) + "; download the model again");
    }
    return std::make_unique<WhisperEngine>(std::move(model), std::move(tokenizer),
                                           std::move(config));
}

// mel_ reads the member model_, not the parameter, which has been moved from by then. This relies
// on model_ being declared before mel_.
WhisperEngine::WhisperEngine(std::unique_ptr<WhisperModel> model, Tokenizer tokenizer,
                             ModelConfig config)
    : model_(std::move(model)),
      tokenizer_(std::move(tokenizer)),
      config_(std::move(config)),
      mel_(model_->dims().n_mels) {}

Transcript WhisperEngine::transcribe_file(const std::filesystem::path& audio,
                                          const std::optional<std::string>& language) {
    return transcribe_samples(decode_audio_file(audio), language);
}

Transcript WhisperEngine::transcribe_samples(const std::vector<float>& audio,
                                             const std::optional<std::string>& language) {
    std::lock_guard<std::mutex> lock(mu_);
    Transcript result;
    // An English-only model reports "en" even if another language was requested.
    if (!tokenizer_.multilingual()) {
        result.language = "en";
    } else if (language) {
        result.language = *language;
    }
    GreedyDecoder decoder(*model_, tokenizer_, config_);
    const size_t frames = model_->dims().mel_frames();
    std::string text;
    // Without speech there are no chunks, so nothing is encoded and the text stays empty. A
    // requested empty string counts as no language and leads to detection on the first chunk.
    for (const SpeechChunk& chunk : speech_chunks(audio, vad_)) {
        nn::Tensor mel = mel_.compute(chunk.samples.data(), chunk.samples.size(), frames);
        nn::Tensor encoded = model_->encode(mel);
        // The language is detected once, on the first chunk with speech, like the runtime
        // this replaces.
        if (result.language.empty())
            result.language = decoder.detect_language(encoded);
        // Chunks are joined without a separator, so spacing between them comes from the decoded
        // tokens themselves.
        text += tokenizer_.decode(decoder.decode(encoded, decoder.prompt(result.language)));
    }
    if (result.language.empty())
        result.language = language.value_or("");
    result.text = text::trim(text);
    return result;
}

}  // namespace quillet::whisper
