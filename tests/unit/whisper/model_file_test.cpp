// The model.bin reader on hand-made files in the published layout.
#include <cstring>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "engines/whisper/model_file.h"
#include "engines/whisper/whisper_engine.h"
#include "engines/whisper/whisper_model.h"
#include "model_fixture.h"
#include "support/temp_dir.h"

namespace quillet::whisper {
namespace {

using testing::ModelBinWriter;

// Serialises the writer's fields into memory and runs the real parser on them, so no file on disk
// is involved. A ModelFileError is left to escape, which fails the calling test.
ModelFile parse(const ModelBinWriter& w) {
    std::istringstream in(w.bytes());
    return ModelFile::parse(in, "model.bin");
}

// Turns a rejection into its message text. The fallback "(no error)" holds none of the fragments
// the tests search for, so a file that is wrongly accepted fails the find() checks. Exceptions of
// another type are not caught and fail the test as well.
std::string parse_error(const std::string& bytes) {
    std::istringstream in(bytes);
    try {
        ModelFile::parse(in, "model.bin");
    } catch (const ModelFileError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(ModelFile, ReadsEveryStoredTypeAsFloat) {
    struct Case {
        DType dtype;
        std::vector<float> values;
    };
    // Each value is exact in its stored type, because the comparison below is exact: 65504 is the
    // largest finite float16, 0.0009765625 is 2^-10, and the BFloat16 values fit in seven mantissa
    // bits. The integer rows for 8 and 16 bits include both ends of their range.
    const std::vector<Case> cases = {
        {DType::Float32, {1.5f, -2.25f, 3e-8f, 1e30f}},
        {DType::Float16, {1.5f, -2.25f, 0.0009765625f, 65504.0f}},
        {DType::BFloat16, {1.5f, -2.25f, 256.0f, -0.5f}},
        {DType::Int8, {1, -2, 127, -128}},
        {DType::Int16, {1, -2, 32767, -32768}},
        {DType::Int32, {1, -2, 1000000, -7}},
    };
    for (const Case& c : cases) {
        ModelBinWriter w;
        // The variable is named "v" and has no "v_scale" beside it, so integers must come back as
        // stored, not divided.
        w.add("v", {2, 2}, c.values, c.dtype);
        ModelFile f = parse(w);
        EXPECT_EQ(f.get("v").dtype, c.dtype);
        nn::Tensor t = f.to_float("v");
        EXPECT_EQ(t.shape, (std::vector<size_t>{2, 2}));
        EXPECT_EQ(t.data, c.values) << dtype_name(c.dtype);
    }
}

TEST(ModelFile, DequantisesIntegerWeightsWithTheirScale) {
    ModelBinWriter w;
    // Stored integers are divided by the variable named like the weight plus "_scale". With two
    // scales for a 2x3 weight there is one per row: 10, -20, 30 over 10 give 1, -2, 3, and 8, 4,
    // -12 over 4 give 2, 1, -3.
    w.add("layer/weight", {2, 3}, {10, -20, 30, 8, 4, -12}, DType::Int8);
    w.add("layer/weight_scale", {2}, {10, 4});
    w.add("other/weight", {1, 2}, {300, -600}, DType::Int16);
    // An empty shape is a scalar, and this single scale serves the whole weight: 300 / 100 = 3 and
    // -600 / 100 = -6.
    w.add("other/weight_scale", {}, {100});
    ModelFile f = parse(w);
    EXPECT_EQ(f.to_float("layer/weight").data, (std::vector<float>{1, -2, 3, 2, 1, -3}));
    EXPECT_EQ(f.to_float("other/weight").data, (std::vector<float>{3, -6}));
}

TEST(ModelFile, AliasesShareTheirTargetAndScalarsRead) {
    ModelBinWriter w;
    w.add("decoder/embeddings/weight", {2, 2}, {1, 2, 3, 4}, DType::Float16);
    w.add("encoder/num_heads", {}, {12}, DType::Int16);
    w.aliases.push_back({"decoder/projection/weight", "decoder/embeddings/weight"});
    ModelFile f = parse(w);
    EXPECT_EQ(f.binary_version(), 6u);
    EXPECT_EQ(f.spec_name(), "WhisperSpec");
    EXPECT_EQ(f.spec_revision(), 3u);
    EXPECT_EQ(f.to_float("decoder/projection/weight").data, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(f.find_int("encoder/num_heads"), 12);
    // An absent name yields an empty optional here, while get() throws for one.
    EXPECT_FALSE(f.find_int("decoder/num_heads").has_value());
    // Taking the target keeps the data while an alias still names it.
    EXPECT_EQ(f.take_float("decoder/embeddings/weight").data, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(f.to_float("decoder/projection/weight").data, (std::vector<float>{1, 2, 3, 4}));
}

TEST(ModelFile, ReadsOlderLayouts) {
    // Version 3 stores item sizes instead of types; version 1 has no model-type name nor aliases.
    for (uint32_t version : {1u, 2u, 3u, 5u}) {
        ModelBinWriter w;
        w.version = version;
        w.add("a", {3}, {1, 2, 3});
        // Before version 4 the file says only that an item is 1 byte wide, so the reader has to
        // conclude Int8 from the size, just as it must take the 4-byte items of "a" for floats.
        w.add("b", {2}, {-1, 5}, DType::Int8);
        if (version >= 3)
            w.aliases.push_back({"c", "a"});
        ModelFile f = parse(w);
        EXPECT_EQ(f.binary_version(), version);
        EXPECT_EQ(f.to_float("a").data, (std::vector<float>{1, 2, 3}));
        EXPECT_EQ(f.to_float("b").data, (std::vector<float>{-1, 5}));
        EXPECT_EQ(f.spec_name(), version >= 2 ? "WhisperSpec" : "");
        EXPECT_EQ(f.has("c"), version >= 3);
    }
}

TEST(ModelFile, RejectsUnsupportedVersionsWithAClearMessage) {
    // 0 and 7 are the direct neighbours of the accepted range. The writer lays out 7 and 99
    // exactly like version 6, so the version number is the only thing to object to.
    for (uint32_t version : {0u, 7u, 99u}) {
        ModelBinWriter w;
        w.version = version;
        w.add("a", {1}, {1});
        std::string msg = parse_error(w.bytes());
        EXPECT_NE(msg.find("format version " + std::to_string(version)), std::string::npos) << msg;
        EXPECT_NE(msg.find("reads versions 1 to 6"), std::string::npos) << msg;
    }
}

TEST(ModelFile, RejectsTruncatedFilesWhereverTheyEnd) {
    ModelBinWriter w;
    w.add("encoder/conv1/weight", {4, 4}, std::vector<float>(16, 0.5f), DType::Float16);
    w.add("z", {2}, {1, 2});
    w.aliases.push_back({"y", "z"});
    const std::string full = w.bytes();
    // The uncut file has to parse first, or the errors below would prove nothing about the cuts.
    // names() counts the alias too: two variables and one alias make 3.
    ASSERT_EQ(parse(w).names().size(), 3u);
    // The full file is 129 bytes. The cuts fall before the first byte, inside the version number,
    // inside the model-type name, one byte into the first variable's data (64), and just before
    // the final NUL of the alias target (128).
    for (size_t cut : {size_t(0), size_t(2), size_t(10), full.size() / 2, full.size() - 1}) {
        std::string msg = parse_error(full.substr(0, cut));
        EXPECT_NE(msg.find("is truncated"), std::string::npos) << cut << ": " << msg;
        EXPECT_NE(msg.find("download the model again"), std::string::npos) << msg;
    }
}

// A damaged size field names gigabytes: the file is found too short before room is made
// for them.
TEST(ModelFile, AHugeVariableIsFoundMissingBeforeMemoryIsSetAsideForIt) {
    ModelBinWriter w;
    w.add("a", {1}, {1});
    std::string bytes = w.bytes();
    // The variable's tail: shape (u32), type (u8), byte count (u32), data (4), then the alias
    // count (u32). Claim 1073741823 floats and end the file where the data would start.
    const size_t data = bytes.size() - 8, count = data - 4, dim = count - 5;
    // The shape and the byte count must agree, or the size check would reject the file first:
    // 1073741823 * 4 = 4294967292, which still fits in 32 bits.
    const uint32_t floats = 1073741823u, size = floats * 4u;
    std::memcpy(&bytes[dim], &floats, 4);
    std::memcpy(&bytes[count], &size, 4);
    bytes.resize(data);
    EXPECT_NE(parse_error(bytes).find("variable 'a' needs 4294967292 bytes, 0 are left"),
              std::string::npos)
        << parse_error(bytes);
}

TEST(ModelFile, RejectsInconsistentContents) {
    ModelBinWriter bad_size;
    // add() encodes the data at once, so changing a field afterwards leaves the bytes as they were
    // and makes the file contradict itself.
    bad_size.add("a", {3}, {1, 2, 3});
    bad_size.variables[0].shape = {4};  // shape needs 16 bytes, 12 stored
    EXPECT_NE(parse_error(bad_size.bytes()).find("damaged"), std::string::npos);

    // Dimensions whose product wraps to 0 would match an empty variable, and the layers
    // built from it would write past its data.
    ModelBinWriter wrapping;
    wrapping.add("a", {1}, {1});
    // 2^31 * 2^31 * 4 is 2^64, which is 0 in 64-bit arithmetic and so equals the emptied data's
    // size.
    wrapping.variables[0].shape = {2147483648u, 2147483648u, 4};
    wrapping.variables[0].bytes.clear();
    EXPECT_NE(parse_error(wrapping.bytes()).find("variable 'a' has a shape too large for memory"),
              std::string::npos);

    ModelBinWriter bad_alias;
    bad_alias.add("a", {1}, {1});
    bad_alias.aliases.push_back({"b", "missing"});
    EXPECT_NE(parse_error(bad_alias.bytes()).find("alias 'b'"), std::string::npos);

    ModelBinWriter bad_type;
    bad_type.add("a", {1}, {1});
    // Only the stored type byte changes; the data was already encoded as Float32 by add().
    bad_type.variables[0].dtype = static_cast<DType>(9);
    EXPECT_NE(parse_error(bad_type.bytes()).find("unknown data type 9"), std::string::npos);

    ModelBinWriter ok;
    ok.add("a", {1}, {1});
    ModelFile f = parse(ok);
    try {
        f.get("encoder/conv1/weight");
        // FAIL() records the failure and returns without throwing, so the catch below cannot
        // swallow it.
        FAIL() << "missing variable accepted";
    } catch (const ModelFileError& e) {
        EXPECT_NE(std::string(e.what()).find("lacks the variable 'encoder/conv1/weight'"),
                  std::string::npos);
    }
}

// Sizes no Whisper model has. A width of 0 divides into any head count, so such a file
// would load in an instant and then spend days on empty attention heads with the engine
// locked. A head count stored as a float that is no number is no count.
TEST(ModelFile, ImpossibleSizesAreRefusedBeforeAnyWeightIsRead) {
    // The first two cases pass a plain divisibility test, since 0 modulo any head count is 0, and
    // need a check of the width itself. In the last, 2 decoder heads divide 16 but 3 encoder heads
    // leave a remainder of 1, so both counts have to be checked.
    const struct {
        size_t d_model, encoder_heads, decoder_heads;
    } cases[] = {{0, 1, 1}, {0, 1000000000, 1000000000}, {16, 3, 2}};
    for (const auto& c : cases) {
        WhisperDims d;
        d.d_model = c.d_model;
        d.encoder_heads = c.encoder_heads;
        d.decoder_heads = c.decoder_heads;
        d.encoder_layers = d.decoder_layers = 1;
        d.vocab = 8;
        // The weight source sets this flag when it is called, so it shows whether the sizes were
        // refused before the first tensor was requested.
        bool read = false;
        EXPECT_THROW(WhisperModel::from_source(d,
                                               [&](const std::string&) -> nn::Tensor {
                                                   read = true;
                                                   return nn::Tensor({1});
                                               }),
                     ModelFileError)
            << c.d_model << " wide, " << c.encoder_heads << "/" << c.decoder_heads << " heads";
        EXPECT_FALSE(read);
    }
    ModelBinWriter w;
    // Both are readable Float32 scalars, but NaN has no integer value and 1e30 is far beyond the
    // integer range. find_int must answer with an empty optional for them.
    w.add("encoder/num_heads", {}, {std::numeric_limits<float>::quiet_NaN()});
    w.add("decoder/num_heads", {}, {1e30f});
    ModelFile f = parse(w);
    EXPECT_FALSE(f.find_int("encoder/num_heads").has_value());
    EXPECT_FALSE(f.find_int("decoder/num_heads").has_value());
}

TEST(ModelFile, EngineRefusesOtherModelsAndNewerLayouts) {
    quillet::testing::TempDir dir;
    testing::write_tiny_whisper(dir.path(), {});
    // Rewrites only the header (version, model-type name, revision); the variables stay as written.
    auto rewrite_header = [&](const std::string& model_type, uint32_t revision) {
        const std::string bytes = dir.read("model.bin");
        const size_t old_header = 4 + 2 + std::string("WhisperSpec").size() + 1 + 4;
        ModelBinWriter h;
        h.model_type = model_type;
        h.revision = revision;
        std::string header = h.bytes().substr(0, 4 + 2 + model_type.size() + 1 + 4);
        dir.write("model.bin", header + bytes.substr(old_header));
    };
    const std::string original = dir.read("model.bin");
    rewrite_header("TransformerSpec", 3);
    try {
        WhisperEngine::load(dir.path());
        FAIL() << "a translation model was accepted";
    } catch (const ModelFileError& e) {
        EXPECT_NE(std::string(e.what()).find("holds a TransformerSpec model, not Whisper"),
                  std::string::npos)
            << e.what();
    }
    // The original has to be back before the next rewrite. "TransformerSpec" is 4 characters
    // longer, so cutting 22 bytes from that file would leave 4 header bytes in front of the
    // variable count.
    dir.write("model.bin", original);
    rewrite_header("WhisperSpec", 4);
    try {
        WhisperEngine::load(dir.path());
        FAIL() << "a newer layout was accepted";
    } catch (const ModelFileError& e) {
        EXPECT_NE(std::string(e.what()).find("revision 4"), std::string::npos) << e.what();
    }
    // Loading the untouched file last shows that the two refusals came from the header and not
    // from the rest of the directory.
    dir.write("model.bin", original);
    EXPECT_NO_THROW(WhisperEngine::load(dir.path()));
}

}  // namespace
}  // namespace quillet::whisper
