// Races between the warm-up thread and overlapping dictations.
#include <atomic>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "core/speech/stt_local.h"
#include "engines/whisper/stt_local_win.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace quillet::whisper {
namespace {

struct SlowModel : LoadedWhisper {
    std::atomic<int> inside{0}, max_inside{0};
    BackendTranscript transcribe_file(const std::filesystem::path&,
                                      const std::optional<std::string>&) override {
        int now = ++inside;
        int seen = max_inside.load();
        // A failed exchange reloads seen, so the loop ends once the stored maximum is at least
        // now. With now 3 and seen 1, another thread storing 2 makes the exchange fail and retry
        // against 2; had it stored 4, the loop would stop.
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --inside;
        return {"ok", "en"};
    }
};

// Odd threads warm up with "auto" and even ones transcribe with "cpu", yet one load and one cached
// model are expected, so both requests must end at the same cache key.
TEST(ModelCache, ConcurrentCallersLoadEachKeyOnce) {
    quillet::testing::TempDir models;
    models.write("whisper/small.en/model.bin", "x");
    std::atomic<int> loads{0};
    auto model = std::make_shared<SlowModel>();
    SttLocalWin backend(
        models.path(), [] { return false; },
        [&](const std::filesystem::path&, const std::string&,
            const std::string&) -> std::shared_ptr<LoadedWhisper> {
            ++loads;
            // Holds the first load open long enough for the other threads to arrive; a cache that
            // checked and then loaded without waiting would count a second load.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return model;
        });
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            if (i % 2) {
                backend.warm_up("small.en", "auto");
                ++ok;
            } else if (backend.transcribe_bytes("RIFF", "small.en", "cpu", "en", "wav").text ==
                       "ok") {
                ++ok;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(loads.load(), 1);
    EXPECT_EQ(ok.load(), 8);
    EXPECT_EQ(backend.cached_models(), 1u);
}

TEST(ModelCache, ResolutionHappensOnceUnderRaces) {
    quillet::testing::FakeClock clock;
    std::atomic<int> builds{0};
    SttBackendFactories f;
    f.ctranslate2 = [&]() -> std::unique_ptr<SttBackend> {
        // Counted before the throw, so a failed build shows too: all six callers must get nullptr
        // from a single attempt, which means the failure itself is remembered.
        ++builds;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        throw Error("unavailable");
    };
    SttLocal stt(f, clock);
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] { EXPECT_EQ(stt._resolve_backend(), nullptr); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(builds.load(), 1);
}

}  // namespace
}  // namespace quillet::whisper

#include "../../unit/whisper/model_fixture.h"
#include "engines/whisper/whisper_engine.h"

namespace quillet::whisper {
namespace {

TEST(Engine, OverlappingTranscriptionsOnOneModelAgree) {
    quillet::testing::TempDir dir;
    testing::TinyWhisperSpec tiny;
    // The bytes C4 A0 are the mark that byte-level BPE vocabularies use for a leading space; the
    // expected "Hello!" has that space trimmed.
    tiny.script = {{1, "\xC4\xA0Hello"}, {2, "!"}, {3, "<|endoftext|>"}};
    testing::write_tiny_whisper(dir.path(), tiny);
    auto engine = WhisperEngine::load(dir.path());
    std::vector<float> audio(24000, 0.0f);
    // At 16 kHz this puts one second of sound, from 0.25 s to 1.25 s, inside 1.5 s of audio with
    // silence at both ends.
    for (size_t n = 4000; n < 20000; ++n) {
        for (int h = 1; h <= 12; ++h)
            audio[n] += float(0.1 * std::sin(2 * M_PI * 170.0 * h * n / 16000.0) / h);
    }
    std::vector<std::string> texts(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < texts.size(); ++i) {
        // Each thread writes only its own element of a vector already at full size, and the audio
        // is only read, so the engine is the one thing under contention.
        threads.emplace_back(
            [&, i] { texts[i] = engine->transcribe_samples(audio, std::nullopt).text; });
    }
    for (auto& t : threads)
        t.join();
    for (const auto& t : texts)
        EXPECT_EQ(t, "Hello!");
}

}  // namespace
}  // namespace quillet::whisper
