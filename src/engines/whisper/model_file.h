#pragma once
// The CTranslate2 model file (model.bin), read generically: a header, named variables of any
// stored type, and aliases (names that share another variable's data). Whisper-specific
// meaning is given to the variables elsewhere (whisper_model).
//
// Ownership: a ModelFile owns the raw bytes until take_float() converts a variable and frees
// them. Threading: none; build it on one thread, then share the converted model.
#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/util/error.h"
#include "engines/nn/tensor.h"

namespace quillet::whisper {

// Raised for files that cannot be used: unsupported version, truncated, inconsistent.
class ModelFileError : public Error {
  public:
    using Error::Error;
};

enum class DType : uint8_t {
    Float32 = 0,
    Int8 = 1,
    Int16 = 2,
    Int32 = 3,
    Float16 = 4,
    BFloat16 = 5
};
const char* dtype_name(DType t);
size_t dtype_size(DType t);

struct Variable {
    std::vector<size_t> shape;
    DType dtype = DType::Float32;
    std::vector<uint8_t> bytes;
    size_t count() const { return nn::Tensor::count(shape); }
};

// The newest layout this reader knows; older ones (down to 1) are read too.
inline constexpr uint32_t MAX_BINARY_VERSION = 6;
inline constexpr uint32_t MAX_WHISPER_SPEC_REVISION = 3;

class ModelFile {
  public:
    static ModelFile read(const std::filesystem::path& path);
    // `origin` names the source in error messages.
    static ModelFile parse(std::istream& in, const std::string& origin);

    uint32_t binary_version() const { return binary_version_; }
    const std::string& spec_name() const { return spec_name_; }
    uint32_t spec_revision() const { return spec_revision_; }
    const std::map<std::string, std::string>& aliases() const { return aliases_; }
    std::vector<std::string> names() const;

    // Lookups follow aliases.
    bool has(const std::string& name) const;
    const Variable& get(const std::string& name) const;
    // The variable as float32 with its shape. Integer weights with a "<name>_scale"
    // companion are dequantised (value / scale, per output row or one scale for all).
    nn::Tensor to_float(const std::string& name) const;
    // As to_float, then frees the stored bytes (unless another alias still needs them).
    nn::Tensor take_float(const std::string& name);
    // An integer scalar (any stored type), or nothing when absent.
    std::optional<long long> find_int(const std::string& name) const;

  private:
    std::string resolve(const std::string& name) const;

    std::string origin_;
    uint32_t binary_version_ = 0;
    std::string spec_name_;
    uint32_t spec_revision_ = 1;
    std::map<std::string, Variable> variables_;
    std::map<std::string, std::string> aliases_;
};

}  // namespace quillet::whisper
