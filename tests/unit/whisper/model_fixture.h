#pragma once
// Writes model directories in the exact published layout (model.bin in the CTranslate2
// format, config.json, vocabulary) so the loader and the engine are tested on real files.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engines/whisper/model_file.h"

namespace quillet::whisper::testing {

struct FixtureVariable {
    std::string name;
    std::vector<uint32_t> shape;
    DType dtype;
    std::vector<uint8_t> bytes;
};

// Encodes values in a stored type (float16 rounds to nearest; integers truncate).
std::vector<uint8_t> encode_values(const std::vector<float>& values, DType dtype);

struct ModelBinWriter {
    uint32_t version = 6;
    std::string model_type = "WhisperSpec";
    uint32_t revision = 3;
    std::vector<FixtureVariable> variables;
    std::vector<std::pair<std::string, std::string>> aliases;

    void add(const std::string& name, std::vector<uint32_t> shape, const std::vector<float>& values,
             DType dtype = DType::Float32);
    std::string bytes() const;  // variables are written sorted by name, as the writer does
    void write(const std::filesystem::path& path) const;
};

// A tiny Whisper model whose decoder output is fixed by its weights (see the .cpp): after
// position p it prefers the token `script[p]`. `decoys[p]` (when set) is a token given a
// higher score at that position, which the suppression rules must reject.
struct TinyWhisperSpec {
    bool multilingual = false;
    size_t d_model = 16;
    size_t text_ctx = 16;
    std::vector<std::pair<size_t, std::string>> script;  // (position, token) preferred after it
    std::vector<std::pair<size_t, std::string>> decoys;  // (position, token) scored higher
    DType weight_dtype = DType::Float16;
    bool vocabulary_as_text = false;
};

// The token strings of the tiny vocabulary (text tokens first, then the specials).
std::vector<std::string> tiny_vocabulary(bool multilingual);
void write_tiny_whisper(const std::filesystem::path& dir, const TinyWhisperSpec& tiny);

}  // namespace quillet::whisper::testing
