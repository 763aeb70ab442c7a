/*
 * Builds the encoder-decoder network from named weights and runs it. from_file() derives the sizes
 * from tensor shapes, from_source() checks width and head counts, and build() fetches each tensor
 * and compares its shape. To transcribe, encode() runs once per audio window, start() prepares a
 * run from its output, and step() is then called repeatedly with the next tokens. The network
 * methods are const: whatever changes during decoding lives in the Decoding object, whose steps
 * must follow each other in order.
 */
#include "engines/whisper/whisper_model.h"

#include <cstring>

#include "engines/whisper/model_file.h"

namespace quillet::whisper {
namespace {

// layer("encoder", 2) gives "encoder/layer_2", the prefix of that layer's weight names.
std::string layer(const char* part, size_t i) {
    return std::string(part) + "/layer_" + std::to_string(i);
}

}  // namespace

// The sizes come from the weights themselves rather than from a configuration file, so they
// describe what is stored.
std::unique_ptr<WhisperModel> WhisperModel::from_file(ModelFile& file) {
    auto shape_of = [&](const std::string& name) { return file.get(name).shape; };
    WhisperDims d;
    auto conv1 = shape_of("encoder/conv1/weight");
    if (conv1.size() != 3)
        throw ModelFileError("model.bin: encoder/conv1/weight is not 3-D");
    // The stored order is output channels, input channels, kernel width, so the first two sizes
    // are the model width and the mel count.
    d.d_model = conv1[0];
    d.n_mels = conv1[1];
    auto emb = shape_of("decoder/embeddings/weight");
    if (emb.size() != 2)
        throw ModelFileError("model.bin: the token embeddings are not 2-D");
    d.vocab = emb[0];
    d.audio_ctx = shape_of("encoder/position_encodings/encodings").at(0);
    d.text_ctx = shape_of("decoder/position_encodings/encodings").at(0);
    // Layers are counted by probing names from 0 until one is missing. With layers 0, 1 and 3
    // present the count would be 2.
    while (file.has(layer("encoder", d.encoder_layers) + "/ffn/linear_0/weight"))
        ++d.encoder_layers;
    while (file.has(layer("decoder", d.decoder_layers) + "/ffn/linear_0/weight"))
        ++d.decoder_layers;
    // Every published Whisper size uses 64-wide heads; the stored count wins when present.
    d.encoder_heads = static_cast<size_t>(
        file.find_int("encoder/num_heads").value_or(static_cast<long long>(d.d_model / 64)));
    // Without a stored decoder count the encoder's is used, which may itself be the fallback: a
    // width of 384 gives 384 / 64 = 6 heads.
    d.decoder_heads = static_cast<size_t>(
        file.find_int("decoder/num_heads").value_or(static_cast<long long>(d.encoder_heads)));
    // from_source() checks width and heads but not depth, so a file with no layers has to be
    // refused here.
    if (d.encoder_layers == 0 || d.decoder_layers == 0) {
        throw ModelFileError(
            "model.bin has no encoder or decoder layers; it is not a Whisper model");
    }
    // The callback refers to file, so it must not outlive this call; build() has fetched
    // everything before from_source() returns.
    return from_source(d, [&](const std::string& name) { return file.take_float(name); });
}

// Width and head counts are checked before any tensor is fetched. The tests for zero stand ahead
// of the remainders because a remainder by zero is undefined.
std::unique_ptr<WhisperModel> WhisperModel::from_source(const WhisperDims& dims,
                                                        const WeightSource& source) {
    // A width of 0 divides into any head count, a billion included: such a file loads in an
    // instant and then spends days on empty attention heads with the engine locked.
    if (dims.d_model == 0 || dims.encoder_heads == 0 || dims.decoder_heads == 0 ||
        dims.d_model % dims.encoder_heads || dims.d_model % dims.decoder_heads) {
        throw ModelFileError("model.bin: width " + std::to_string(dims.d_model) +
                             " does not divide into the stored head counts");
    }
    std::unique_ptr<WhisperModel> m(new WhisperModel());
    // build() takes its expected shapes and layer counts from dims_, so they must be set first.
    m->dims_ = dims;
    m->build(source);
    return m;
}

void WhisperModel::build(const WeightSource& source) {
    const size_t d = dims_.d_model;
    // The weights pass through this shape check. The inference code hands raw pointers to the
    // maths routines with sizes taken from dims_, so a tensor of another shape would be read out
    // of step or past its end.
    auto tensor = [&](const std::string& name, std::vector<size_t> shape) {
        nn::Tensor t = source(name);
        if (t.shape != shape) {
            // An empty tensor is given the expected shape just to format it for the message,
            // without allocating that much data.
            nn::Tensor want(std::vector<size_t>{});
            want.shape = shape;
            throw ModelFileError("model.bin: '" + name + "' has shape " + t.shape_text() +
                                 ", expected " + want.shape_text());
        }
        return t;
    };
    auto vec = [&](const std::string& name, size_t n) { return tensor(name, {n}).data; };
    auto norm = [&](const std::string& prefix) {
        nn::LayerNorm ln;
        ln.gamma = vec(prefix + "/gamma", d);
        ln.beta = vec(prefix + "/beta", d);
        return ln;
    };
    // Weights are stored with one row per output. The layers built below keep the default and have
    // a bias, which encode(), step() and ffn() rely on when they add bias data without testing for
    // it.
    auto lin = [&](const std::string& prefix, size_t out, size_t in, bool bias = true) {
        nn::Linear l;
        l.weight = tensor(prefix + "/weight", {out, in});
        if (bias)
            l.bias = vec(prefix + "/bias", out);
        return l;
    };

    conv1_ = nn::Conv1d::from_stored(tensor("encoder/conv1/weight", {d, dims_.n_mels, 3}),
                                     vec("encoder/conv1/bias", d), 1, 1);
    // The second convolution halves the time axis: 3000 mel frames become 1500 rows, which must
    // match the position table loaded next.
    conv2_ = nn::Conv1d::from_stored(tensor("encoder/conv2/weight", {d, d, 3}),
                                     vec("encoder/conv2/bias", d), 2, 1);
    enc_pos_ = tensor("encoder/position_encodings/encodings", {dims_.audio_ctx, d});
    for (size_t i = 0; i < dims_.encoder_layers; ++i) {
        std::string p = layer("encoder", i);
        EncoderLayer L;
        L.attn_norm = norm(p + "/self_attention/layer_norm");
        // One projection yields query, key and value side by side. At width 384 a row has 1152
        // values, with the query at 0, the key at 384 and the value at 768.
        L.qkv = lin(p + "/self_attention/linear_0", 3 * d, d);
        L.out = lin(p + "/self_attention/linear_1", d, d);
        L.ffn_norm = norm(p + "/ffn/layer_norm");
        L.fc1 = lin(p + "/ffn/linear_0", 4 * d, d);
        L.fc2 = lin(p + "/ffn/linear_1", d, 4 * d);
        enc_.push_back(std::move(L));
    }
    enc_norm_ = norm("encoder/layer_norm");

    // This table is used twice: its rows are the input vectors in step(), and the final scores are
    // products with the same rows.
    embedding_ = tensor("decoder/embeddings/weight", {dims_.vocab, d});
    dec_pos_ = tensor("decoder/position_encodings/encodings", {dims_.text_ctx, d});
    for (size_t i = 0; i < dims_.decoder_layers; ++i) {
        std::string p = layer("decoder", i);
        DecoderLayer L;
        L.self_norm = norm(p + "/self_attention/layer_norm");
        L.self_qkv = lin(p + "/self_attention/linear_0", 3 * d, d);
        L.self_out = lin(p + "/self_attention/linear_1", d, d);
        L.cross_norm = norm(p + "/attention/layer_norm");
        // In cross-attention the query comes from the text and the keys and values from the audio,
        // so they have separate projections. That lets start() compute the audio side once.
        L.cross_q = lin(p + "/attention/linear_0", d, d);
        L.cross_kv = lin(p + "/attention/linear_1", 2 * d, d);
        L.cross_out = lin(p + "/attention/linear_2", d, d);
        L.ffn_norm = norm(p + "/ffn/layer_norm");
        L.fc1 = lin(p + "/ffn/linear_0", 4 * d, d);
        L.fc2 = lin(p + "/ffn/linear_1", d, 4 * d);
        dec_.push_back(std::move(L));
    }
    dec_norm_ = norm("decoder/layer_norm");
}

// Adds fc2(gelu(fc1(norm(x)))) to x in place. The normalised copy goes to h so that x keeps its
// old value for the sum.
void WhisperModel::ffn(nn::Tensor& x, const nn::LayerNorm& norm, const nn::Linear& fc1,
                       const nn::Linear& fc2) const {
    const size_t rows = x.rows(), d = dims_.d_model;
    nn::Tensor h({rows, d});
    nn::layer_norm(x.ptr(), rows, d, norm, h.ptr());
    nn::Tensor mid = nn::linear(h, fc1);
    nn::gelu(mid.ptr(), mid.size());
    // The second projection accumulates straight into the residual stream.
    for (size_t r = 0; r < rows; ++r)
        nn::add_inplace(x.row(r), fc2.bias.data(), d);
    // The last factor, 1.0, keeps what x already holds. With 0 the product would overwrite both
    // the residual and the bias just added.
    nn::gemm_nt(rows, d, fc2.in(), 1.0f, mid.ptr(), fc2.in(), fc2.weight.ptr(), fc2.in(), 1.0f,
                x.ptr(), d);
}

nn::Tensor WhisperModel::encode(const nn::Tensor& mel) const {
    const size_t d = dims_.d_model, heads = dims_.encoder_heads;
    // The exact frame count matters because the position table is added over x.size() values
    // without a further check.
    if (mel.rank() != 2 || mel.dim(0) != dims_.mel_frames() || mel.dim(1) != dims_.n_mels) {
        throw std::invalid_argument("encode: mel must be [" + std::to_string(dims_.mel_frames()) +
                                    ", " + std::to_string(dims_.n_mels) + "], got " +
                                    mel.shape_text());
    }
    nn::Tensor h = nn::conv1d(mel, conv1_);
    nn::gelu(h.ptr(), h.size());
    nn::Tensor x = nn::conv1d(h, conv2_);
    nn::gelu(x.ptr(), x.size());
    nn::add_inplace(x.ptr(), enc_pos_.ptr(), x.size());
    const size_t T = x.rows();
    // These buffers are allocated once and overwritten by each layer.
    nn::Tensor normed({T, d}), qkv({T, 3 * d}), att({T, d});
    for (const EncoderLayer& L : enc_) {
        nn::layer_norm(x.ptr(), T, d, L.attn_norm, normed.ptr());
        nn::linear(normed.ptr(), T, L.qkv, qkv.ptr());
        // Query, key and value are read from the same rows at offsets 0, d and 2d, with a stride
        // of 3d. There is no causal mask, so each audio position attends to all the others, before
        // and after it.
        nn::attention(qkv.ptr(), 3 * d, T, qkv.ptr() + d, 3 * d, qkv.ptr() + 2 * d, 3 * d, T, heads,
                      d / heads, false, 0, att.ptr(), d);
        for (size_t r = 0; r < T; ++r)
            nn::add_inplace(x.row(r), L.out.bias.data(), d);
        // Projects the attention result and adds it to x, which still holds the layer's input plus
        // the bias.
        nn::gemm_nt(T, d, d, 1.0f, att.ptr(), d, L.out.weight.ptr(), d, 1.0f, x.ptr(), d);
        ffn(x, L.ffn_norm, L.fc1, L.fc2);
    }
    nn::layer_norm(x.ptr(), T, d, enc_norm_, x.ptr());
    return x;
}

// Prepares one decoding run. The keys and values for the audio are computed here for each decoder
// layer, since they stay the same however many tokens follow. The self-attention caches start
// empty, with room for text_ctx positions.
WhisperModel::Decoding WhisperModel::start(const nn::Tensor& encoded) const {
    const size_t d = dims_.d_model;
    if (encoded.rank() != 2 || encoded.dim(1) != d) {
        throw std::invalid_argument("start: encoder output has shape " + encoded.shape_text());
    }
    Decoding run;
    for (const DecoderLayer& L : dec_) {
        run.self_.emplace_back(d, dims_.text_ctx);
        run.cross_kv_.push_back(nn::linear(encoded, L.cross_kv));
    }
    return run;
}

// Feeds tokens at the next free positions and returns the scores for the token after the last one.
// On a new run, a prompt of 4 tokens takes positions 0 to 3; a following call with one token takes
// position 4. The argument checks throw before a cache is changed, so a refused call leaves the
// run as it was.
std::vector<float> WhisperModel::step(Decoding& run, const std::vector<int>& tokens) const {
    const size_t d = dims_.d_model, heads = dims_.decoder_heads, n = tokens.size();
    if (n == 0)
        throw std::invalid_argument("step: no tokens");
    if (run.position_ + n > dims_.text_ctx) {
        throw std::invalid_argument("step: the decoder context of " +
                                    std::to_string(dims_.text_ctx) + " positions is full");
    }
    nn::Tensor x({n, d});
    for (size_t i = 0; i < n; ++i) {
        if (tokens[i] < 0 || static_cast<size_t>(tokens[i]) >= dims_.vocab) {
            throw std::invalid_argument("step: token " + std::to_string(tokens[i]) +
                                        " is outside the vocabulary");
        }
        std::memcpy(x.row(i), embedding_.row(static_cast<size_t>(tokens[i])), d * sizeof(float));
        nn::add_inplace(x.row(i), dec_pos_.row(run.position_ + i), d);
    }
    nn::Tensor normed({n, d}), qkv({n, 3 * d}), att({n, d}), q({n, d});
    for (size_t li = 0; li < dec_.size(); ++li) {
        const DecoderLayer& L = dec_[li];
        nn::KvCache& cache = run.self_[li];
        nn::layer_norm(x.ptr(), n, d, L.self_norm, normed.ptr());
        nn::linear(normed.ptr(), n, L.self_qkv, qkv.ptr());
        // The new keys and values join the cache before attention runs, so each token can attend
        // to itself as well as to the earlier ones.
        cache.append(qkv.ptr() + d, 3 * d, qkv.ptr() + 2 * d, 3 * d, n);
        // The mask is causal here. run.position_ tells it where the new rows start: with 4
        // positions cached, the first new row may see cached positions 0 to 4.
        nn::attention(qkv.ptr(), 3 * d, n, cache.keys(), d, cache.values(), d, cache.length(),
                      heads, d / heads, true, run.position_, att.ptr(), d);
        for (size_t r = 0; r < n; ++r)
            nn::add_inplace(x.row(r), L.self_out.bias.data(), d);
        nn::gemm_nt(n, d, d, 1.0f, att.ptr(), d, L.self_out.weight.ptr(), d, 1.0f, x.ptr(), d);

        nn::layer_norm(x.ptr(), n, d, L.cross_norm, normed.ptr());
        nn::linear(normed.ptr(), n, L.cross_q, q.ptr());
        // Each row holds a key followed by a value, hence the stride of 2d. No mask is needed
        // because the whole audio window is known from the start.
        const nn::Tensor& kv = run.cross_kv_[li];
        nn::attention(q.ptr(), d, n, kv.ptr(), 2 * d, kv.ptr() + d, 2 * d, kv.rows(), heads,
                      d / heads, false, 0, att.ptr(), d);
        for (size_t r = 0; r < n; ++r)
            nn::add_inplace(x.row(r), L.cross_out.bias.data(), d);
        nn::gemm_nt(n, d, d, 1.0f, att.ptr(), d, L.cross_out.weight.ptr(), d, 1.0f, x.ptr(), d);

        ffn(x, L.ffn_norm, L.fc1, L.fc2);
    }
    // Advanced only after the last layer, because every layer needs the old position for its mask.
    run.position_ += n;
    std::vector<float> last(d), logits(dims_.vocab);
    // Only the last row is normalised and scored. The rows before it predict tokens the caller
    // already supplied, and scoring them would cost a product with the whole vocabulary each. The
    // results are raw scores, not probabilities.
    nn::layer_norm(x.row(n - 1), 1, d, dec_norm_, last.data());
    // The output projection shares the token embeddings.
    nn::gemm_nt(1, dims_.vocab, d, 1.0f, last.data(), d, embedding_.ptr(), d, 0.0f, logits.data(),
                dims_.vocab);
    return logits;
}

// Estimates the work of one encode() call, counting a multiply and an add as two operations and
// leaving out normalisation, GELU and softmax.
double WhisperModel::encoder_flops() const {
    const double d = static_cast<double>(dims_.d_model), T = static_cast<double>(dims_.audio_ctx);
    const double frames = static_cast<double>(dims_.mel_frames()),
                 mels = static_cast<double>(dims_.n_mels);
    double conv = 2.0 * frames * d * mels * 3 + 2.0 * T * d * d * 3;
    // The factors 3d, d and 8d stand for the joint projection, the output projection and the two
    // feed-forward matrices of 4d each. The second term covers the attention scores and the
    // weighted sum of values. For d = 384 and T = 1500 that is about 5.3 + 3.5 = 8.8 billion
    // operations per layer.
    double per_layer = 2.0 * T * d * (3 * d + d + 8 * d) + 2.0 * 2.0 * T * T * d;
    return conv + per_layer * static_cast<double>(dims_.encoder_layers);
}

}  // namespace quillet::whisper
