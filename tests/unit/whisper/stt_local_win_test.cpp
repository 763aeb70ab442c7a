// The CTranslate2-format backend: device choice, presence test, model cache, temporary files.
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "engines/whisper/stt_local_win.h"
#include "model_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quillet::whisper {
namespace {

// Case does not matter in the compute setting. "auto" and the empty string follow the CUDA flag,
// an explicit "cuda" is kept even when the flag is false, and every other name here falls back to
// the CPU. The type follows from the device: float16 on CUDA, int8 on the CPU.
TEST(ResolveDevice, Table) {
    struct Case {
        std::string compute;
        bool cuda;
        std::string device, type;
    };
    const std::vector<Case> cases = {
        {"cpu", true, "cpu", "int8"},       {"CPU", false, "cpu", "int8"},
        {"metal", true, "cpu", "int8"},     {"Metal", false, "cpu", "int8"},
        {"auto", true, "cuda", "float16"},  {"auto", false, "cpu", "int8"},
        {"", true, "cuda", "float16"},      {"", false, "cpu", "int8"},
        {"cuda", true, "cuda", "float16"},  {"CUDA", false, "cuda", "float16"},
        {"something", true, "cpu", "int8"},
    };
    for (const Case& c : cases) {
        auto [device, type] = _resolve_device(c.compute, c.cuda);
        EXPECT_EQ(device, c.device) << c.compute << " cuda=" << c.cuda;
        EXPECT_EQ(type, c.type) << c.compute << " cuda=" << c.cuda;
    }
}

// A loaded model that records what it was given.
struct FakeModel : LoadedWhisper {
    // The surrounding spaces are there to be trimmed; the tests expect "hello there" from the
    // backend.
    std::string text = " hello there ";
    std::string language;
    std::filesystem::path seen_path;
    unsigned seen_mode = 0;
    std::string seen_bytes;
    std::optional<std::string> seen_language;
    bool fail = false;
    // Everything about the audio file is recorded during the call, because the backend deletes the
    // file before the test gets control back.
    BackendTranscript transcribe_file(const std::filesystem::path& audio,
                                      const std::optional<std::string>& lang) override {
        seen_path = audio;
        struct stat st {};
        stat(audio.c_str(), &st);
        // Masks off the file-type bits, leaving the permissions to compare with 0600.
        seen_mode = st.st_mode & 0777;
        std::ifstream in(audio, std::ios::binary);
        seen_bytes.assign(std::istreambuf_iterator<char>(in), {});
        seen_language = lang;
        // Throws only after recording, so a test of the failure path can still look up which file
        // was used.
        if (fail)
            throw Error("the runtime failed");
        return {text, language};
    }
};

class Backend : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* size : {"small.en", "medium.en"}) {
            models_.write(std::string("whisper/") + size + "/model.bin", "x");
        }
    }
    // Builds a backend with a fixed CUDA answer and a loader that notes each request. The loader
    // holds a pointer to the fixture, so the backend must not outlive the test.
    SttLocalWin make(bool cuda) {
        return SttLocalWin(
            models_.path(), [cuda] { return cuda; },
            [this](const std::filesystem::path& dir, const std::string& device,
                   const std::string& type) -> std::shared_ptr<LoadedWhisper> {
                // Noted before the possible failure, so loads_ counts attempts, not successes.
                loads_.push_back(dir.filename().string() + "/" + device + "/" + type);
                if (fail_loads_ > 0) {
                    --fail_loads_;
                    throw Error("load failed");
                }
                // Each load returns the same object, so what any cached entry saw can be read
                // through model_.
                return model_;
            });
    }
    quillet::testing::TempDir models_;
    std::vector<std::string> loads_;
    int fail_loads_ = 0;
    std::shared_ptr<FakeModel> model_ = std::make_shared<FakeModel>();
};

TEST_F(Backend, CacheIsKeyedBySizeDeviceAndComputeType) {
    quillet::testing::LogCapture logs;
    SttLocalWin backend = make(true);
    // The four calls resolve to two keys. "cpu", "CPU" and "metal" all become cpu/int8 and share
    // the first model, while "auto" becomes cuda/float16 because the flag is true.
    backend.warm_up("small.en", "cpu");
    backend.transcribe_bytes("RIFF", "small.en", "CPU", "en", "wav");    // same key: no reload
    backend.transcribe_bytes("RIFF", "small.en", "auto", "en", "wav");   // CUDA: a second model
    backend.transcribe_bytes("RIFF", "small.en", "metal", "en", "wav");  // cpu/int8 again
    EXPECT_EQ(loads_, (std::vector<std::string>{"small.en/cpu/int8", "small.en/cuda/float16"}));
    EXPECT_EQ(backend.cached_models(), 2u);
    EXPECT_TRUE(logs.contains("Loading Whisper small.en on cpu (int8)"));
}

TEST_F(Backend, FailedLoadIsNotCachedAndIsRetried) {
    SttLocalWin backend = make(false);
    // The first load throws and the second succeeds. Two attempts in total prove that the failure
    // was neither cached nor retried within warm_up.
    fail_loads_ = 1;
    EXPECT_THROW(backend.warm_up("medium.en", "auto"), Error);
    EXPECT_EQ(backend.cached_models(), 0u);
    EXPECT_EQ(backend.transcribe_bytes("x", "medium.en", "auto", "en", "ogg").text, "hello there");
    EXPECT_EQ(loads_.size(), 2u);
}

TEST_F(Backend, MissingModelFailsWithTheDownloadMessageAndLoadsNothing) {
    SttLocalWin backend = make(false);
    try {
        backend.transcribe_bytes("x", "large-v3", "auto", "en", "wav");
        FAIL();
    } catch (const ModelNotDownloadedError& e) {
        EXPECT_STREQ(e.what(),
                     "Whisper large-v3 not yet downloaded. The app will download it in the "
                     "background; cloud-mode fallback is in effect for now.");
    }
    EXPECT_TRUE(loads_.empty());
    // SetUp creates no such directory, so this checks that the failed call did not leave an empty
    // one behind.
    EXPECT_FALSE(std::filesystem::exists(models_ / "whisper/large-v3"));
}

TEST_F(Backend, AudioGoesThroughAnOwnerOnlyTemporaryFileThatIsAlwaysRemoved) {
    SttLocalWin backend = make(false);
    model_->language = "";
    BackendTranscript out =
        backend.transcribe_bytes("OggS-bytes", "small.en", "auto", "auto", "ogg");
    EXPECT_EQ(out.text, "hello there");
    EXPECT_EQ(out.language, "auto");  // the runtime reported none: the requested one
    EXPECT_FALSE(model_->seen_language.has_value());  // "auto" means detect
    EXPECT_EQ(model_->seen_bytes, "OggS-bytes");
    EXPECT_EQ(model_->seen_mode, 0600u);
    EXPECT_EQ(model_->seen_path.extension(), ".ogg");
    EXPECT_EQ(model_->seen_path.parent_path(), std::filesystem::temp_directory_path());
    // The path was recorded while the file existed, so its absence now means that the backend
    // removed it.
    EXPECT_FALSE(std::filesystem::exists(model_->seen_path));

    // The model is already cached and shared, so the flag takes effect on the next call without a
    // reload. The temporary file has to go even when an exception passes through.
    model_->fail = true;
    model_->language = "de";
    EXPECT_THROW(backend.transcribe_bytes("RIFF", "small.en", "auto", "", "wav"), Error);
    EXPECT_EQ(model_->seen_path.extension(), ".wav");
    EXPECT_FALSE(model_->seen_language.has_value());  // empty means detect too
    EXPECT_FALSE(std::filesystem::exists(model_->seen_path));
}

// Without a third argument the backend uses its built-in loader. Both rounds resolve to CUDA,
// first through "auto" with the flag set, then through the explicit name. The stub model.bin is no
// real model, so the expected message also shows that the device is what gets reported, not the
// file.
TEST_F(Backend, CudaFailsAtLoadWithAClearError) {
    // The engine's own loader on a machine that reports CUDA, and with "cuda" forced.
    for (bool cuda_present : {true, false}) {
        SttLocalWin backend(models_.path(), [cuda_present] { return cuda_present; });
        std::string compute = cuda_present ? "auto" : "cuda";
        try {
            backend.transcribe_bytes("RIFF", "small.en", compute, "en", "wav");
            FAIL();
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("no CUDA support"), std::string::npos) << e.what();
        }
    }
}

// An exception from the query must not leave warm_up; "auto" then resolves as if the answer had
// been false.
TEST_F(Backend, CudaQueryFailureCountsAsNoCuda) {
    SttLocalWin backend(
        models_.path(), []() -> bool { throw std::runtime_error("driver"); },
        [this](const std::filesystem::path&, const std::string& device,
               const std::string& type) -> std::shared_ptr<LoadedWhisper> {
            loads_.push_back(device + "/" + type);
            return model_;
        });
    backend.warm_up("small.en", "auto");
    EXPECT_EQ(loads_, (std::vector<std::string>{"cpu/int8"}));
}

// A 16-bit PCM WAV of voiced bursts, written by hand (the real engine reads it via FFmpeg).
std::string wav_bytes(const std::vector<float>& samples) {
    std::string out;
    auto put32 = [&](uint32_t v) { out.append(reinterpret_cast<char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { out.append(reinterpret_cast<char*>(&v), 2); };
    out += "RIFF";
    put32(uint32_t(36 + samples.size() * 2));
    out += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(1);
    put32(16000);
    put32(32000);
    put16(2);
    put16(16);
    out += "data";
    put32(uint32_t(samples.size() * 2));
    // Samples must stay within -1 to 1 to fit in 16 bits; 1.0 becomes 32767. The cast to unsigned
    // keeps the bit pattern of negative samples.
    for (float s : samples)
        put16(static_cast<uint16_t>(static_cast<int16_t>(s * 32767)));
    return out;
}

TEST(BackendWithEngine, RecognisesAWavThroughTheWholeChain) {
    quillet::testing::TempDir models;
    testing::TinyWhisperSpec tiny;
    // Each entry names the token preferred after a position: " Hello" after 1, "!" after 2 and the
    // end after 3. The decoded text starts with a space, which the backend trims.
    tiny.script = {{1, "\xC4\xA0Hello"}, {2, "!"}, {3, "<|endoftext|>"}};
    testing::write_tiny_whisper(models / "whisper/tiny.en", tiny);
    SttLocalWin backend(models.path(), [] { return false; });
    // Two seconds at 16 kHz with sound from 0.5 s to 1.5 s. The tone is 180 Hz with harmonics up
    // to 2700 Hz, each weaker by its number, so the sum stays below 0.34 and cannot clip.
    std::vector<float> audio(32000, 0.0f);
    for (size_t n = 8000; n < 24000; ++n) {
        double t = n / 16000.0;
        for (int h = 1; h <= 15; ++h)
            audio[n] += float(0.1 * std::sin(2 * M_PI * 180.0 * h * t) / h);
    }
    // Named ".ogg" though it is a WAV: the content decides, not the name.
    BackendTranscript out =
        backend.transcribe_bytes(wav_bytes(audio), "tiny.en", "auto", "auto", "ogg");
    EXPECT_EQ(out.text, "Hello!");
    // No language was requested, and the English-only model reports its own.
    EXPECT_EQ(out.language, "en");
    // The scripted decoder would say "Hello!" whatever the audio, so an empty text means that
    // silence is handled apart from the decoder's preferred tokens.
    BackendTranscript silent = backend.transcribe_bytes(wav_bytes(std::vector<float>(16000, 0.0f)),
                                                        "tiny.en", "cpu", "en", "wav");
    EXPECT_EQ(silent.text, "");
    // Bytes that cannot be decoded as audio must raise an error, not pass for silence with an
    // empty text.
    EXPECT_THROW(backend.transcribe_bytes("not audio at all", "tiny.en", "cpu", "en", "wav"),
                 Error);
}

}  // namespace
}  // namespace quillet::whisper
