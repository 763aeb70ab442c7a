/*
 * Parses a binary model file into named variables and aliases, and converts variables to float32
 * on request. Parsing runs strictly in stream order, with the format version deciding which fields
 * are present, and each size is checked against the shape before its data is stored. Lookups
 * resolve an alias first and then fetch the variable, so the conversions work on data whose byte
 * count matches its shape and type. take_float() gives up stored bytes as it goes, after which
 * get() refuses that variable.
 */
#include "engines/whisper/model_file.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>

#include "engines/nn/half.h"

namespace quillet::whisper {

const char* dtype_name(DType t) {
    switch (t) {
        case DType::Float32:
            return "float32";
        case DType::Int8:
            return "int8";
        case DType::Int16:
            return "int16";
        case DType::Int32:
            return "int32";
        case DType::Float16:
            return "float16";
        case DType::BFloat16:
            return "bfloat16";
    }
    return "unknown";
}

// Bytes per element. parse() uses it to check sizes and get() to recognise released variables, so
// a new type needs its size here as well as a case in convert().
size_t dtype_size(DType t) {
    switch (t) {
        case DType::Float32:
        case DType::Int32:
            return 4;
        case DType::Int16:
        case DType::Float16:
        case DType::BFloat16:
            return 2;
        case DType::Int8:
            return 1;
    }
    return 0;
}

namespace {

// Sequential reader that turns short or malformed input into ModelFileError. It keeps references
// to the stream and the origin string, so both must outlive it. The `what` arguments serve only
// the error messages.
class Reader {
  public:
    Reader(std::istream& in, const std::string& origin) : in_(in), origin_(origin) {}

    void bytes(void* out, size_t n, const std::string& what) {
        in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
        // gcount() tells how much really arrived, so a file that ends early is reported instead of
        // leaving part of `out` unfilled.
        if (static_cast<size_t>(in_.gcount()) != n) {
            throw ModelFileError(origin_ + " is truncated (it ends inside " + what +
                                 "); download the model again");
        }
    }
    template <typename T>
    T value(const std::string& what) {
        T v;
        bytes(&v, sizeof v, what);  // the format is little-endian, as is every host we build for
        return v;
    }
    // Reads a 16-bit length that includes the terminating NUL, then the characters. "abc" is
    // stored with length 4; a length of 1 is a valid empty string, while 0 is rejected because not
    // even the terminator is there.
    std::string string(const std::string& what) {
        auto len = value<uint16_t>(what);
        if (len == 0)
            throw ModelFileError(origin_ + " is damaged (empty string in " + what + ")");
        std::string s(len, '\0');
        bytes(s.data(), len, what);
        if (s.back() != '\0') {
            throw ModelFileError(origin_ + " is damaged (unterminated string in " + what + ")");
        }
        s.pop_back();
        return s;
    }

    // Fails as bytes() would before `n` bytes are made room for: a damaged size field
    // must not cost gigabytes of memory before the file turns out to be too short. A stream
    // that cannot tell its length is read as it comes.
    void expect_bytes(size_t n, const std::string& what) {
        const std::streampos here = in_.tellg();
        if (here < 0) return;
        in_.seekg(0, std::ios::end);
        const std::streampos end = in_.tellg();
        // The probe moved the stream to its end; the next read depends on coming back to where it
        // was.
        in_.seekg(here);
        if (end >= here && static_cast<size_t>(end - here) < n) {
            throw ModelFileError(origin_ + " is truncated (" + what + " needs " +
                                 std::to_string(n) + " bytes, " +
                                 std::to_string(static_cast<size_t>(end - here)) +
                                 " are left); download the model again");
        }
    }

  private:
    std::istream& in_;
    const std::string& origin_;
};

// The number of elements of `shape`, or nullopt when it does not fit in size_t.
std::optional<size_t> element_count(const std::vector<size_t>& shape) {
    // Starting from 1 makes an empty shape count as one element, which is how a scalar is stored.
    size_t n = 1;
    for (size_t d : shape) {
        if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
    }
    return n;
}

DType dtype_from_id(uint8_t id, const std::string& origin, const std::string& name) {
    // The bound is the last DType value and must grow with the enum; the cast below relies on it.
    if (id > 5) {
        throw ModelFileError(origin + ": variable '" + name + "' has unknown data type " +
                             std::to_string(id));
    }
    return static_cast<DType>(id);
}

// Files before version 4 stored the item size instead of the type.
DType dtype_from_item_size(uint8_t size, const std::string& origin, const std::string& name) {
    switch (size) {
        case 4:
            return DType::Float32;
        case 2:
            // The item size alone cannot tell integers from floats, so in these older files two
            // bytes are read as Int16, not Float16, and four as Float32, not Int32.
            return DType::Int16;
        case 1:
            return DType::Int8;
        default:
            throw ModelFileError(origin + ": variable '" + name + "' has item size " +
                                 std::to_string(size));
    }
}

template <typename T>
T load_as(const uint8_t* p) {
    T v;
    // Copying avoids a misaligned access, since the byte buffer promises no alignment for T.
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Converts the stored elements one for one to float32 without applying any scale. It reads count()
// elements without a bounds check, so callers pass variables obtained from get(), which has
// compared the byte count with the shape.
std::vector<float> convert(const Variable& v) {
    size_t n = v.count();
    std::vector<float> out(n);
    const uint8_t* p = v.bytes.data();
    switch (v.dtype) {
        case DType::Float32:
            std::memcpy(out.data(), p, n * 4);
            break;
        case DType::Float16: {
            std::vector<uint16_t> h(n);
            std::memcpy(h.data(), p, n * 2);
            nn::half_to_float(h.data(), out.data(), n);
            break;
        }
        case DType::BFloat16: {
            std::vector<uint16_t> h(n);
            std::memcpy(h.data(), p, n * 2);
            nn::bfloat16_to_float(h.data(), out.data(), n);
            break;
        }
        case DType::Int8:
            for (size_t i = 0; i < n; ++i)
                out[i] = static_cast<int8_t>(p[i]);
            break;
        case DType::Int16:
            for (size_t i = 0; i < n; ++i)
                out[i] = load_as<int16_t>(p + 2 * i);
            break;
        case DType::Int32:
            for (size_t i = 0; i < n; ++i)
                out[i] = static_cast<float>(load_as<int32_t>(p + 4 * i));
            break;
    }
    return out;
}

}  // namespace

ModelFile ModelFile::read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ModelFileError("Cannot open " + path.string());
    return parse(in, path.string());
}

ModelFile ModelFile::parse(std::istream& in, const std::string& origin) {
    ModelFile f;
    f.origin_ = origin;
    Reader r(in, origin);
    // The version comes first because the presence and meaning of later fields depend on it.
    f.binary_version_ = r.value<uint32_t>("the header");
    if (f.binary_version_ == 0 || f.binary_version_ > MAX_BINARY_VERSION) {
        throw ModelFileError(
            origin + " has format version " + std::to_string(f.binary_version_) +
            ", which this version of Quillet cannot read (it reads versions 1 to " +
            std::to_string(MAX_BINARY_VERSION) + "); update Quillet or download the model again");
    }
    // Version 1 has no spec fields, so the name stays empty and the revision keeps its default of
    // 1.
    if (f.binary_version_ >= 2) {
        f.spec_name_ = r.string("the header");
        f.spec_revision_ = r.value<uint32_t>("the header");
    }
    uint32_t count = r.value<uint32_t>("the variable count");
    for (uint32_t i = 0; i < count; ++i) {
        std::string where = "variable " + std::to_string(i + 1) + " of " + std::to_string(count);
        std::string name = r.string(where);
        where = "variable '" + name + "'";
        Variable v;
        uint8_t rank = r.value<uint8_t>(where);
        // Rank 0 reads no dimensions and leaves the shape empty, which describes a scalar.
        for (uint8_t d = 0; d < rank; ++d)
            v.shape.push_back(r.value<uint32_t>(where));
        size_t num_bytes;
        if (f.binary_version_ >= 4) {
            v.dtype = dtype_from_id(r.value<uint8_t>(where), origin, name);
            num_bytes = r.value<uint32_t>(where);
        } else {
            uint8_t item = r.value<uint8_t>(where);
            v.dtype = dtype_from_item_size(item, origin, name);
            // Here the file gives a number of items, not bytes: 10 items of size 2 make 20 bytes.
            // The product is taken in size_t so that it is not cut to 32 bits.
            num_bytes = static_cast<size_t>(r.value<uint32_t>(where)) * item;
        }
        // Checked for overflow: a wrapped product could match a tiny byte count, and the
        // layers built from the variable would then write past its data.
        const std::optional<size_t> elements = element_count(v.shape);
        size_t needed = 0;
        if (!elements || __builtin_mul_overflow(*elements, dtype_size(v.dtype), &needed)) {
            throw ModelFileError(origin + " is damaged: " + where +
                                 " has a shape too large for memory");
        }
        // The sizes must agree exactly: a Float32 variable of shape [2, 3] needs 6 * 4 = 24 bytes,
        // and neither 20 nor 28 is accepted.
        if (num_bytes != needed) {
            throw ModelFileError(origin + " is damaged: " + where + " holds " +
                                 std::to_string(num_bytes) + " bytes, its shape needs " +
                                 std::to_string(needed));
        }
        r.expect_bytes(num_bytes, where);
        v.bytes.resize(num_bytes);
        r.bytes(v.bytes.data(), num_bytes, where);
        // If a name occurs twice, the later variable replaces the earlier one.
        f.variables_[name] = std::move(v);
    }
    if (f.binary_version_ >= 3) {
        uint32_t n = r.value<uint32_t>("the alias count");
        for (uint32_t i = 0; i < n; ++i) {
            std::string alias = r.string("the aliases");
            std::string target = r.string("the aliases");
            // A target must be a real variable, not another alias. This is why resolve() needs
            // only a single step, and why the aliases can be checked only after the variables are
            // in.
            if (!f.variables_.count(target)) {
                throw ModelFileError(origin + " is damaged: alias '" + alias +
                                     "' names the missing variable '" + target + "'");
            }
            f.aliases_[alias] = target;
        }
    }
    return f;
}

// Lists variables first and then aliases, each group in sorted order. Released variables still
// appear, because take_float() keeps their map entry.
std::vector<std::string> ModelFile::names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : variables_)
        out.push_back(k);
    for (const auto& [k, v] : aliases_)
        out.push_back(k);
    return out;
}

// An alias takes precedence over a variable of the same name; a name that is not an alias comes
// back unchanged, whether or not it exists.
std::string ModelFile::resolve(const std::string& name) const {
    auto a = aliases_.find(name);
    return a == aliases_.end() ? name : a->second;
}

bool ModelFile::has(const std::string& name) const {
    return variables_.count(resolve(name)) > 0;
}

// Returns a reference into the map, so a later take_float() on the same variable empties what the
// caller holds.
const Variable& ModelFile::get(const std::string& name) const {
    auto it = variables_.find(resolve(name));
    if (it == variables_.end()) {
        throw ModelFileError(origin_ + " lacks the variable '" + name +
                             "'; it is not a complete Whisper model");
    }
    if (it->second.bytes.size() != it->second.count() * dtype_size(it->second.dtype)) {
        throw ModelFileError("internal: variable '" + name + "' was already released");
    }
    return it->second;
}

nn::Tensor ModelFile::to_float(const std::string& name) const {
    const Variable& v = get(name);
    nn::Tensor t;
    t.shape = v.shape;
    t.data = convert(v);
    bool integer = v.dtype == DType::Int8 || v.dtype == DType::Int16 || v.dtype == DType::Int32;
    // The companion is looked up under the name the caller asked for, not the resolved target, so
    // an alias needs a "_scale" entry of its own name to be dequantised.
    std::string scale_name = name + "_scale";
    if (integer && has(scale_name)) {
        std::vector<float> scale = convert(get(scale_name));
        size_t rows = t.rows(), cols = t.cols();
        if (scale.size() != 1 && scale.size() != rows) {
            throw ModelFileError(origin_ + ": scale of '" + name + "' does not match its rows");
        }
        for (size_t r = 0; r < rows; ++r) {
            float s = scale.size() == 1 ? scale[0] : scale[r];
            // A zero scale leaves the row as stored, which avoids dividing by zero.
            if (s == 0.0f)
                continue;
            for (size_t c = 0; c < cols; ++c)
                t.data[r * cols + c] /= s;
        }
    }
    return t;
}

// Converts first and releases afterwards, so an error in the conversion leaves the stored bytes in
// place. A second call for a released variable throws from get().
nn::Tensor ModelFile::take_float(const std::string& name) {
    nn::Tensor t = to_float(name);
    std::string target = resolve(name);
    bool shared = false;
    for (const auto& [alias, tgt] : aliases_)
        shared = shared || (tgt == target && alias != name);
    // Bytes are freed only when the variable is asked for by its own name and no alias points to
    // it. A request through an alias therefore keeps the data for the other names.
    if (!shared && target == name) {
        Variable& v = variables_[target];
        // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
        std::vector<uint8_t>().swap(v.bytes);
        v.shape.clear();  // count() becomes 1 and bytes 0: get() reports it as released
    }
    return t;
}

// Returns nothing for a missing variable and for one without exactly one element, but throws
// through get() if the variable was released. Integer types are read raw, without looking for a
// "_scale" companion.
std::optional<long long> ModelFile::find_int(const std::string& name) const {
    if (!has(name))
        return std::nullopt;
    const Variable& v = get(name);
    if (v.count() != 1)
        return std::nullopt;
    const uint8_t* p = v.bytes.data();
    switch (v.dtype) {
        case DType::Int8:
            return static_cast<int8_t>(p[0]);
        case DType::Int16:
            return load_as<int16_t>(p);
        case DType::Int32:
            return load_as<int32_t>(p);
        default: {
            // Converting a NaN or an out-of-range float is undefined; neither is a count.
            const float f = convert(v)[0];
            if (!std::isfinite(f) || std::fabs(f) > 1e15f)
                return std::nullopt;
            // The cast drops the fraction, so 2.9 becomes 2.
            return static_cast<long long>(f);
        }
    }
}

}  // namespace quillet::whisper
