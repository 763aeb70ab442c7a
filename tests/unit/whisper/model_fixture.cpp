/*
 * Builds small Whisper model directories from plain float values. Values are encoded into their
 * stored type when a variable is added, and the collected variables and aliases are turned into
 * the model.bin byte layout only when bytes() runs, so a test can alter them in between. The tiny
 * model sets its weights by hand so that the decoder follows a script of tokens. A token's index
 * in the vocabulary is its id, its embedding row and its number in config.json, so all of these
 * are taken from one vocabulary list.
 */
#include "model_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace quillet::whisper::testing {
namespace {

uint16_t float_to_half(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    uint32_t sign = (x >> 16) & 0x8000;
    int exp = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
    uint32_t mant = x & 0x7fffff;
    if (exp <= 0)
        return static_cast<uint16_t>(sign);  // fixtures use no subnormals
    // Anything from 65536 up becomes infinity with its sign kept.
    if (exp >= 31)
        return static_cast<uint16_t>(sign | 0x7c00);
    uint32_t h = sign | (static_cast<uint32_t>(exp) << 10) | (mant >> 13);
    // 0x1000 is the highest of the 13 dropped bits. If the mantissa is all ones, the increment
    // carries into the exponent, which is the correct encoding of the next larger value.
    if (mant & 0x1000)
        ++h;  // round half up: exact for the values fixtures use
    return static_cast<uint16_t>(h);
}

// Appends the value's bytes as they lie in memory. Callers name T explicitly, because T alone
// decides how wide the field is in the file.
template <typename T>
void put(std::string& out, T v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// The 16-bit length includes the terminating NUL: "WhisperSpec" is stored as 12, its 11 characters
// and a zero byte.
void put_string(std::string& out, const std::string& s) {
    put<uint16_t>(out, static_cast<uint16_t>(s.size() + 1));
    out += s;
    out.push_back('\0');
}

}  // namespace

std::vector<uint8_t> encode_values(const std::vector<float>& values, DType dtype) {
    std::vector<uint8_t> out;
    auto append = [&](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    };
    for (float v : values) {
        switch (dtype) {
            case DType::Float32:
                append(&v, 4);
                break;
            case DType::Float16: {
                uint16_t h = float_to_half(v);
                append(&h, 2);
                break;
            }
            // A bfloat16 is the upper half of a float: sign, 8 exponent bits and 7 mantissa bits.
            // The lower half is cut off without rounding, so 1.5f (0x3FC00000) becomes 0x3FC0.
            case DType::BFloat16: {
                uint32_t x;
                std::memcpy(&x, &v, 4);
                uint16_t b = static_cast<uint16_t>(x >> 16);
                append(&b, 2);
                break;
            }
            // Values must lie within the integer type's range once truncated; in C++ the
            // conversion is undefined outside it. The same holds for the two wider integer types
            // below.
            case DType::Int8: {
                int8_t i = static_cast<int8_t>(v);
                append(&i, 1);
                break;
            }
            case DType::Int16: {
                int16_t i = static_cast<int16_t>(v);
                append(&i, 2);
                break;
            }
            case DType::Int32: {
                int32_t i = static_cast<int32_t>(v);
                append(&i, 4);
                break;
            }
        }
    }
    return out;
}

// The number of values is not compared with the shape, which lets tests build files whose parts
// disagree.
void ModelBinWriter::add(const std::string& name, std::vector<uint32_t> shape,
                         const std::vector<float>& values, DType dtype) {
    variables.push_back({name, std::move(shape), dtype, encode_values(values, dtype)});
}

std::string ModelBinWriter::bytes() const {
    std::string out;
    put<uint32_t>(out, version);
    // A version 1 file goes straight from the version number to the variable count.
    if (version >= 2) {
        put_string(out, model_type);
        put<uint32_t>(out, revision);
    }
    // Sorts a copy: the method is const, and tests address variables by the index at which they
    // added them.
    auto sorted = variables;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    put<uint32_t>(out, static_cast<uint32_t>(sorted.size()));
    for (const auto& v : sorted) {
        put_string(out, v.name);
        // A scalar has rank 0 and writes no dimensions, yet its single value still follows as
        // data.
        put<uint8_t>(out, static_cast<uint8_t>(v.shape.size()));
        for (uint32_t d : v.shape)
            put<uint32_t>(out, d);
        // Newer files store a type code and a byte count, older ones an item size and an item
        // count. Three floats are Float32 and 12 bytes in the first form, 4 and 3 in the second.
        if (version >= 4) {
            put<uint8_t>(out, static_cast<uint8_t>(v.dtype));
            put<uint32_t>(out, static_cast<uint32_t>(v.bytes.size()));
        } else {
            size_t item = dtype_size(v.dtype);
            put<uint8_t>(out, static_cast<uint8_t>(item));
            put<uint32_t>(out, static_cast<uint32_t>(v.bytes.size() / item));
        }
        out.append(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
    }
    if (version >= 3) {
        put<uint32_t>(out, static_cast<uint32_t>(aliases.size()));
        // The alias comes first, then the name it stands for; the reader relies on this order.
        for (const auto& [a, t] : aliases) {
            put_string(out, a);
            put_string(out, t);
        }
    }
    return out;
}

void ModelBinWriter::write(const std::filesystem::path& path) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes();
    // One check after writing covers both a file that could not be opened and a failed write,
    // since the stream keeps its error state.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> tiny_vocabulary(bool multilingual) {
    // Text tokens in byte-level form: "Ġ" is a space, "Ã¶" the two bytes of "ö".
    std::vector<std::string> v = {"\xC4\xA0",
                                  "\xC4\xA0Hello",
                                  ",",
                                  "\xC4\xA0w\xC3\x83\xC2\xB6rld",
                                  "!",
                                  "\xC4\xA0"
                                  "again",
                                  "\xC4\xA0"
                                  "banned"};
    v.push_back("<|endoftext|>");
    v.push_back("<|startoftranscript|>");
    // The language tokens take ids 9 and 10 and move the later specials up by two. The seven text
    // tokens, end-of-text (7) and start-of-transcript (8) keep their ids in both forms.
    if (multilingual) {
        v.push_back("<|en|>");
        v.push_back("<|de|>");
    }
    for (const char* s : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>",
                          "<|nospeech|>", "<|notimestamps|>", "<|0.00|>"}) {
        v.push_back(s);
    }
    return v;
}

void write_tiny_whisper(const std::filesystem::path& dir, const TinyWhisperSpec& tiny) {
    const auto vocab = tiny_vocabulary(tiny.multilingual);
    const uint32_t d = static_cast<uint32_t>(tiny.d_model), V = static_cast<uint32_t>(vocab.size());
    const uint32_t mels = 80, audio_ctx = 4, ctx = static_cast<uint32_t>(tiny.text_ctx);
    // Throws for an unknown token, so a misspelt script entry stops the test at once instead of
    // writing outside the embedding table.
    auto id = [&](const std::string& tok) {
        auto it = std::find(vocab.begin(), vocab.end(), tok);
        if (it == vocab.end())
            throw std::runtime_error("no token " + tok);
        return static_cast<size_t>(it - vocab.begin());
    };
    ModelBinWriter w;
    const DType wt = tiny.weight_dtype;
    auto zeros = [](size_t n) { return std::vector<float>(n, 0.0f); };
    auto ones = [](size_t n) { return std::vector<float>(n, 1.0f); };
    auto norm = [&](const std::string& p) {
        w.add(p + "/gamma", {d}, ones(d), wt);
        w.add(p + "/beta", {d}, zeros(d), wt);
    };
    // Takes the output size before the input size, because the weight is stored with one row per
    // output.
    auto lin = [&](const std::string& p, uint32_t out, uint32_t in) {
        w.add(p + "/weight", {out, in}, zeros(size_t(out) * in), wt);
        w.add(p + "/bias", {out}, zeros(out), wt);
    };
    // Every layer adds nothing to the residual stream (zero projections), so the decoder's
    // state at position p is LayerNorm(embedding + position p), whatever the audio.
    w.add("encoder/conv1/weight", {d, mels, 3}, zeros(size_t(d) * mels * 3), wt);
    w.add("encoder/conv1/bias", {d}, zeros(d), wt);
    w.add("encoder/conv2/weight", {d, d, 3}, zeros(size_t(d) * d * 3), wt);
    w.add("encoder/conv2/bias", {d}, zeros(d), wt);
    w.add("encoder/position_encodings/encodings", {audio_ctx, d}, zeros(size_t(audio_ctx) * d), wt);
    // The width must be divisible by both head counts, as the loader refuses other sizes. The
    // default of 16 is, by 2 and by 4.
    w.add("encoder/num_heads", {}, {2}, DType::Int16);
    w.add("decoder/num_heads", {}, {4}, DType::Int16);
    const std::string enc = "encoder/layer_0", dec = "decoder/layer_0";
    norm(enc + "/self_attention/layer_norm");
    lin(enc + "/self_attention/linear_0", 3 * d, d);
    lin(enc + "/self_attention/linear_1", d, d);
    norm(enc + "/ffn/layer_norm");
    lin(enc + "/ffn/linear_0", 4 * d, d);
    lin(enc + "/ffn/linear_1", d, 4 * d);
    norm("encoder/layer_norm");
    norm(dec + "/self_attention/layer_norm");
    lin(dec + "/self_attention/linear_0", 3 * d, d);
    lin(dec + "/self_attention/linear_1", d, d);
    norm(dec + "/attention/layer_norm");
    // Self-attention makes queries, keys and values in one projection of 3 * d. Here the queries
    // come from the decoder and the keys and values from the encoder, so they are split into d and
    // 2 * d.
    lin(dec + "/attention/linear_0", d, d);
    lin(dec + "/attention/linear_1", 2 * d, d);
    lin(dec + "/attention/linear_2", d, d);
    norm(dec + "/ffn/layer_norm");
    lin(dec + "/ffn/linear_0", 4 * d, d);
    lin(dec + "/ffn/linear_1", d, 4 * d);
    norm("decoder/layer_norm");
    // Position p is a large spike in channel p, so after the final norm the state points at
    // channel p; a token's logit there is its embedding's entry in channel p.
    std::vector<float> pos(size_t(ctx) * d, 0.0f);
    // Positions at or beyond the width have no channel of their own and keep a zero row, so a
    // script can steer only positions below d_model.
    for (uint32_t p = 0; p < ctx && p < d; ++p)
        pos[size_t(p) * d + p] = 100.0f;
    w.add("decoder/position_encodings/encodings", {ctx, d}, pos, wt);
    std::vector<float> emb(size_t(V) * d, 0.0f);
    // The position is used as a column and must stay below d, or the entry lands in the next
    // token's row. For (2, "!") with width 16, "!" has id 4 and the entry is 4 * 16 + 2 = 66.
    for (const auto& [p, tok] : tiny.script)
        emb[id(tok) * d + p] = 1.0f;
    // With 2 against 1 the decoy has the higher score, so the scripted token can come out only if
    // the decoy is suppressed.
    for (const auto& [p, tok] : tiny.decoys)
        emb[id(tok) * d + p] = 2.0f;
    w.add("decoder/embeddings/weight", {V, d}, emb, wt);
    w.aliases.push_back({"decoder/projection/weight", "decoder/embeddings/weight"});
    w.write(dir / "model.bin");

    nlohmann::json config;
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // \xA0 escape.
    config["suppress_ids"] = {
        id("\xC4\xA0"
           "banned")};
    config["suppress_ids_begin"] = {id("\xC4\xA0"), id("<|endoftext|>")};
    // Set to an array first, so an English-only model writes an empty list instead of leaving the
    // key out.
    config["lang_ids"] = nlohmann::json::array();
    if (tiny.multilingual)
        config["lang_ids"] = {id("<|en|>"), id("<|de|>")};
    config["alignment_heads"] = nlohmann::json::array();
    std::ofstream(dir / "config.json") << config.dump(2);
    // In the text form the line number is the token id. Binary mode keeps the line ends a single
    // byte.
    if (tiny.vocabulary_as_text) {
        std::ofstream out(dir / "vocabulary.txt", std::ios::binary);
        for (const auto& t : vocab)
            out << t << "\n";
    } else {
        std::ofstream(dir / "vocabulary.json", std::ios::binary) << nlohmann::json(vocab).dump();
    }
}

}  // namespace quillet::whisper::testing
