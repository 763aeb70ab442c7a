#pragma once
// The Whisper network: the audio encoder and the text decoder with per-run key/value
// caches, built from the variables of a CTranslate2 model file. Every size (mel bins,
// width, layers, heads, vocabulary, context lengths) is read from the variables.
//
// Ownership: the model owns its float32 weights; a Decoding owns the state of one run.
// Threading: a loaded model is immutable, so encode() and step() may run on several
// threads at once, each with its own Decoding.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engines/nn/attention.h"
#include "engines/nn/ops.h"
#include "engines/nn/tensor.h"

namespace quillet::whisper {

class ModelFile;

struct WhisperDims {
    size_t n_mels = 80;
    size_t d_model = 0;
    size_t encoder_layers = 0, decoder_layers = 0;
    size_t encoder_heads = 0, decoder_heads = 0;
    size_t vocab = 0;
    size_t audio_ctx = 1500;  // encoder positions (the mel input has twice as many frames)
    size_t text_ctx = 448;    // decoder positions
    size_t mel_frames() const { return audio_ctx * 2; }
};

// Supplies one weight by name with the shape the network expects (checked by the caller).
using WeightSource = std::function<nn::Tensor(const std::string& name)>;

class WhisperModel {
  public:
    // Converts every variable to float32 while reading (the stored bytes are released one
    // by one, so memory peaks near the float32 size). Throws ModelFileError for a file that
    // is not a usable Whisper model.
    static std::unique_ptr<WhisperModel> from_file(ModelFile& file);
    // Builds a model of the given dimensions from any source (tests, benchmarks).
    static std::unique_ptr<WhisperModel> from_source(const WhisperDims& dims,
                                                     const WeightSource& source);

    const WhisperDims& dims() const { return dims_; }

    // mel [dims.mel_frames(), n_mels] (time-major) -> encoder output [audio_ctx, d_model].
    nn::Tensor encode(const nn::Tensor& mel) const;

    class Decoding {
      public:
        size_t position() const { return position_; }

      private:
        friend class WhisperModel;
        std::vector<nn::KvCache> self_;
        std::vector<nn::Tensor> cross_kv_;  // per layer [audio_ctx, 2 * d]: keys, then values
        size_t position_ = 0;
    };
    // Prepares a run over one encoded window (computes the cross-attention keys/values).
    Decoding start(const nn::Tensor& encoded) const;
    // Feeds tokens at the next positions; returns the logits after the last one [vocab].
    std::vector<float> step(Decoding& run, const std::vector<int>& tokens) const;

    // Multiply-add count of one encoder pass, for throughput figures.
    double encoder_flops() const;

  private:
    struct EncoderLayer {
        nn::LayerNorm attn_norm, ffn_norm;
        nn::Linear qkv, out, fc1, fc2;
    };
    struct DecoderLayer {
        nn::LayerNorm self_norm, cross_norm, ffn_norm;
        nn::Linear self_qkv, self_out, cross_q, cross_kv, cross_out, fc1, fc2;
    };

    WhisperModel() = default;
    void build(const WeightSource& source);
    void ffn(nn::Tensor& x, const nn::LayerNorm& norm, const nn::Linear& fc1,
             const nn::Linear& fc2) const;

    WhisperDims dims_;
    nn::Conv1d conv1_, conv2_;
    nn::Tensor enc_pos_, dec_pos_, embedding_;
    std::vector<EncoderLayer> enc_;
    std::vector<DecoderLayer> dec_;
    nn::LayerNorm enc_norm_, dec_norm_;
};

}  // namespace quillet::whisper
