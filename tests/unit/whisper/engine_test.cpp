// A tiny model written in the exact file format, with weights that fix what the decoder
// says, run end to end: prompt, language detection, suppression, EOT, length cap, chunk
// joining and detokenisation.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engines/whisper/greedy_decoder.h"
#include "engines/whisper/log_mel.h"
#include "engines/whisper/model_file.h"
#include "engines/whisper/whisper_engine.h"
#include "model_fixture.h"
#include "support/temp_dir.h"

namespace quillet::whisper {
namespace {

using testing::TinyWhisperSpec;

const std::string BLANK = "\xC4\xA0";
const std::string HELLO = "\xC4\xA0Hello";
const std::string WORLD = "\xC4\xA0w\xC3\x83\xC2\xB6rld";

// "Hello, wörld!" after the English-only prompt [SOT, notimestamps] (positions 0 and 1),
// with a higher-scored decoy at each step that one suppression rule must reject.
TinyWhisperSpec english_spec() {
    TinyWhisperSpec s;
    s.script = {{1, HELLO},
                {2, ","},
                {3, WORLD},
                {4, "!"},
                {5, "<|endoftext|>"},
                {6,
                 "\xC4\xA0"
                 "again"}};
    s.decoys = {{1, BLANK},            // suppress_ids_begin: no blank first
                {1, "<|endoftext|>"},  // suppress_ids_begin: no EOT first
                {2,
                 "\xC4\xA0"
                 "banned"},                     // suppress_ids: never
                {3, "<|0.00|>"},                // timestamps never (no-timestamp decoding)
                {4, "<|startoftranscript|>"}};  // special tokens never
    return s;
}

// Voiced-sounding bursts (a 150 Hz harmonic series) separated by silence.
std::vector<float> bursts(const std::vector<std::pair<double, double>>& spans, double total_s) {
    std::vector<float> a(size_t(total_s * 16000), 0.0f);
    for (auto [from, to] : spans) {
        for (size_t n = size_t(from * 16000); n < size_t(to * 16000) && n < a.size(); ++n) {
            double t = n / 16000.0, v = 0;
            for (int h = 1; h <= 20; ++h)
                v += std::sin(2 * M_PI * 150.0 * h * t) / h;
            a[n] = float(0.2 * v * (0.6 + 0.4 * std::sin(2 * M_PI * 4 * t)));
        }
    }
    return a;
}

class TinyEngine : public ::testing::Test {
  protected:
    std::unique_ptr<WhisperEngine> load(const TinyWhisperSpec& tiny) {
        testing::write_tiny_whisper(dir_.path(), tiny);
        return WhisperEngine::load(dir_.path());
    }
    quillet::testing::TempDir dir_;
};

TEST_F(TinyEngine, SizesComeFromTheFile) {
    auto engine = load(english_spec());
    const WhisperDims& d = engine->model().dims();
    EXPECT_EQ(d.d_model, 16u);
    EXPECT_EQ(d.n_mels, 80u);
    EXPECT_EQ(d.encoder_layers, 1u);
    EXPECT_EQ(d.decoder_layers, 1u);
    EXPECT_EQ(d.encoder_heads, 2u);
    EXPECT_EQ(d.decoder_heads, 4u);
    EXPECT_EQ(d.audio_ctx, 4u);
    EXPECT_EQ(d.text_ctx, 16u);
    EXPECT_EQ(d.vocab, engine->tokenizer().size());
}

TEST_F(TinyEngine, EnglishPromptSuppressionAndEndOfText) {
    auto engine = load(english_spec());
    Transcript t = engine->transcribe_samples(bursts({{0.5, 1.5}}, 2.0), std::nullopt);
    EXPECT_EQ(t.text, "Hello, w\xC3\xB6rld!");
    EXPECT_EQ(t.language, "en");
    // A requested language does not change an English-only model's prompt.
    EXPECT_EQ(engine->transcribe_samples(bursts({{0.5, 1.5}}, 2.0), "de").language, "en");
}

TEST_F(TinyEngine, WithoutTheRulesTheDecoysWouldWin) {
    // The same weights decoded with empty suppression lists: the first decoy (blank or
    // EOT) wins, proving the rules above did the work.
    testing::write_tiny_whisper(dir_.path(), english_spec());
    ModelFile file = ModelFile::read(dir_.path() / "model.bin");
    auto model = WhisperModel::from_file(file);
    Tokenizer tok = Tokenizer::load(dir_.path());
    ModelConfig none;
    GreedyDecoder decoder(*model, tok, none);
    nn::Tensor mel({model->dims().mel_frames(), 80});
    auto tokens = decoder.decode(model->encode(mel), decoder.prompt("en"));
    EXPECT_TRUE(tokens.empty() || tokens[0] == *tok.find(BLANK));
}

TEST_F(TinyEngine, LengthCapEndsAWindowWithoutEndOfText) {
    TinyWhisperSpec s;
    for (size_t p = 1; p < 16; ++p)
        s.script.push_back({p, HELLO});
    auto engine = load(s);
    ModelFile file = ModelFile::read(dir_.path() / "model.bin");
    auto model = WhisperModel::from_file(file);
    Tokenizer tok = Tokenizer::load(dir_.path());
    GreedyDecoder decoder(*model, tok, ModelConfig::load(dir_.path(), tok));
    nn::Tensor encoded = model->encode(nn::Tensor({model->dims().mel_frames(), 80}));
    EXPECT_EQ(decoder.decode(encoded, decoder.prompt("en"), 3).size(), 3u);
    // The decoder context (16 positions, 2 taken by the prompt) caps it otherwise.
    EXPECT_EQ(decoder.decode(encoded, decoder.prompt("en")).size(), 14u);
    // And the engine still returns the text of a capped window.
    std::string text = engine->transcribe_samples(bursts({{0.2, 0.8}}, 1.0), std::nullopt).text;
    EXPECT_EQ(text.rfind("Hello Hello Hello", 0), 0u) << text;
}

TEST_F(TinyEngine, MultilingualDetectsTheLanguageAndUsesItsPrompt) {
    TinyWhisperSpec s;
    s.multilingual = true;
    // After SOT the model prefers "<|de|>"; the text follows [SOT, de, transcribe, notimestamps].
    s.script = {{0, "<|de|>"}, {3, HELLO}, {4, "!"}, {5, "<|endoftext|>"}};
    s.decoys = {{3, "<|en|>"}};  // a language token is never text
    auto engine = load(s);
    Transcript detected = engine->transcribe_samples(bursts({{0.3, 1.0}}, 1.5), std::nullopt);
    EXPECT_EQ(detected.language, "de");
    EXPECT_EQ(detected.text, "Hello!");
    Transcript asked = engine->transcribe_samples(bursts({{0.3, 1.0}}, 1.5), "en");
    EXPECT_EQ(asked.language, "en");
    EXPECT_EQ(asked.text, "Hello!");
    try {
        engine->transcribe_samples(bursts({{0.3, 1.0}}, 1.5), "xx");
        FAIL() << "unknown language accepted";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("does not know the language 'xx'"), std::string::npos);
    }
}

TEST_F(TinyEngine, ChunksAreDecodedInOrderAndJoined) {
    auto engine = load(english_spec());
    engine->vad_options().max_chunk_s = 1.5;  // each burst becomes its own window
    Transcript t =
        engine->transcribe_samples(bursts({{0.5, 1.5}, {3.0, 4.0}, {5.5, 6.5}}, 7.0), std::nullopt);
    EXPECT_EQ(t.text, "Hello, w\xC3\xB6rld! Hello, w\xC3\xB6rld! Hello, w\xC3\xB6rld!");
}

TEST_F(TinyEngine, SilenceGivesEmptyTextNotAnError) {
    auto engine = load(english_spec());
    EXPECT_EQ(engine->transcribe_samples(std::vector<float>(16000 * 3, 0.0f), std::nullopt).text,
              "");
    EXPECT_EQ(engine->transcribe_samples({}, std::nullopt).text, "");
}

TEST_F(TinyEngine, ModelsStoredInFloat32AndTextVocabularyWorkAlike) {
    TinyWhisperSpec s = english_spec();
    s.weight_dtype = DType::Float32;
    s.vocabulary_as_text = true;
    auto engine = load(s);
    EXPECT_EQ(engine->transcribe_samples(bursts({{0.5, 1.5}}, 2.0), std::nullopt).text,
              "Hello, w\xC3\xB6rld!");
}

}  // namespace
}  // namespace quillet::whisper
