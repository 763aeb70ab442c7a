// stt_local against fake backends: resolution, the result record, the log line, warm-up.
#include <sys/prctl.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/speech/stt_local.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace quillet {
namespace {

// The arguments of one transcribe_bytes call. Just the length of the audio is kept, because the
// view passed in does not own its bytes and may not outlive the call.
struct Call {
    size_t bytes = 0;
    std::string size, compute, language, format;
};

// A backend with a scripted reply that records what it is asked. SttLocal sees it through the
// SttBackend interface, and the tests reach it through the raw pointers in Fixture.
struct FakeBackend : SttBackend {
    std::string name = "fake-runtime";
    // The outer blanks should be trimmed and the inner run kept, giving "hello   there world",
    // which counts as 3 words.
    BackendTranscript reply{"  hello   there world  ", "en"};
    testing::FakeClock* clock = nullptr;
    double takes_s = 0.0;
    std::vector<Call> calls;
    std::vector<std::pair<std::string, std::string>> warmups;
    std::string warm_thread_name;
    bool fail_warm = false;

    void warm_up(const std::string& size, const std::string& compute) override {
        char name[16] = {0};
        // PR_GET_NAME writes up to 16 bytes including the final zero, which sets the buffer size.
        // It reads the calling thread's name, so it must run here, inside the warm-up.
        prctl(PR_GET_NAME, name);
        warm_thread_name = name;
        // Recorded before the throw, so a failing warm-up still leaves its arguments for the test
        // to check.
        warmups.push_back({size, compute});
        if (fail_warm)
            throw Error("model.bin is truncated");
    }
    BackendTranscript transcribe_bytes(std::string_view audio, const std::string& size,
                                       const std::string& compute, const std::string& language,
                                       const std::string& format) override {
        calls.push_back({audio.size(), size, compute, language, format});
        // Moves the fake clock while the call is running, which is how a test sets the latency
        // that SttLocal measures.
        if (clock)
            clock->advance(takes_s);
        return reply;
    }
    std::string runtime_name() const override { return name; }
};

// Factories and counters for one SttLocal. The lambdas capture this, so a Fixture must be declared
// before the SttLocal that uses it and outlive it. The backend pointers stay null until a factory
// has run, so tests call _resolve_backend before they touch them.
struct Fixture {
    testing::FakeClock clock;
    FakeBackend* ct2 = nullptr;  // owned by the SttLocal once built
    FakeBackend* apple = nullptr;
    int ct2_builds = 0, apple_builds = 0;
    bool ct2_fails = false, apple_fails = false;

    SttBackendFactories factories(bool apple_host) {
        SttBackendFactories f;
        f.apple_silicon_host = apple_host;
        f.apple_silicon = [this]() -> std::unique_ptr<SttBackend> {
            // Counted before the possible throw, so failed attempts are included. The failure flag
            // is read when the factory runs and can be set any time before resolution.
            ++apple_builds;
            if (apple_fails)
                throw Error("mlx-whisper is not installed");
            auto b = std::make_unique<FakeBackend>();
            b->name = "mlx";
            // Keeps a plain pointer before ownership moves to the caller; it is valid as long as
            // the SttLocal keeps the backend.
            apple = b.get();
            return b;
        };
        f.ctranslate2 = [this]() -> std::unique_ptr<SttBackend> {
            ++ct2_builds;
            if (ct2_fails)
                throw Error("no engine");
            auto b = std::make_unique<FakeBackend>();
            // This fake gets the clock and the Apple one does not, so takes_s has an effect here
            // alone.
            b->clock = &clock;
            ct2 = b.get();
            return b;
        };
        return f;
    }
};

TEST(SttLocal, TranscribeReturnsTheRecordAndLogsIt) {
    testing::LogCapture logs;
    Fixture fx;
    SttLocal stt(fx.factories(false), fx.clock);
    ASSERT_NE(stt._resolve_backend(), nullptr);
    // 1.2349 s is 1234.9 ms, so truncation gives 1234 where rounding would give 1235.
    fx.ct2->takes_s = 1.2349;
    Config config(
        Json{{"stt", {{"model_size", "small.en"}, {"compute", "CPU"}}}, {"language", "en"}});
    TranscriptionResult r = stt.transcribe(std::string(12345, 'x'), config, 3.5, "ogg");
    EXPECT_EQ(r.text(), "hello   there world");
    EXPECT_EQ(r.raw(), r.text());
    EXPECT_EQ(r.language(), "en");
    EXPECT_EQ(r.latency_ms(), 1234);  // truncated, not rounded
    EXPECT_EQ(r.word_count(), 3);
    EXPECT_EQ(r.engine(), "local");
    ASSERT_EQ(fx.ct2->calls.size(), 1u);
    const Call& c = fx.ct2->calls[0];
    EXPECT_EQ(c.bytes, 12345u);
    EXPECT_EQ(c.size, "small.en");
    EXPECT_EQ(c.compute, "CPU");
    EXPECT_EQ(c.language, "en");
    EXPECT_EQ(c.format, "ogg");
    // The escaped bytes are the UTF-8 form of the right arrow.
    EXPECT_TRUE(logs.contains(
        "[INFO] Local STT: 12345 bytes \xE2\x86\x92 3 words (1234ms, fake-runtime, lang=en)"))
        << logs.all();
}

TEST(SttLocal, DefaultsAndDetectedLanguage) {
    Fixture fx;
    SttLocal stt(fx.factories(false), fx.clock);
    stt._resolve_backend();
    fx.ct2->reply = {"bonjour", "fr"};
    // The configuration is empty, so the values recorded below are the defaults of SttLocal. The
    // language the backend reports, "fr", replaces the default "en" in the result but not in the
    // request.
    TranscriptionResult r = stt.transcribe("abc", Config(Json::object()));
    EXPECT_EQ(fx.ct2->calls[0].size, "medium.en");
    EXPECT_EQ(fx.ct2->calls[0].compute, "auto");
    EXPECT_EQ(fx.ct2->calls[0].language, "en");
    EXPECT_EQ(fx.ct2->calls[0].format, "wav");
    EXPECT_EQ(r.language(), "fr");
    // "auto" goes to the backend as is (it detects); with no detection reported, the
    // configured language is returned.
    fx.ct2->reply = {"", ""};
    TranscriptionResult silent = stt.transcribe("abc", Config(Json{{"language", "auto"}}));
    EXPECT_EQ(fx.ct2->calls[1].language, "auto");
    EXPECT_EQ(silent.text(), "");
    EXPECT_EQ(silent.word_count(), 0);
    EXPECT_EQ(silent.language(), "auto");
}

TEST(SttLocal, FailedResolutionIsCachedAndReported) {
    testing::LogCapture logs;
    Fixture fx;
    fx.ct2_fails = true;
    SttLocal stt(fx.factories(false), fx.clock);
    // Three attempts but one build: the failure is remembered, and later calls throw the same
    // error without running the factory again.
    for (int i = 0; i < 3; ++i) {
        try {
            stt.transcribe("abc", Config(Json::object()));
            FAIL();
        } catch (const SttUnavailableError& e) {
            // The caller gets the fixed message, while the cause, "no engine", goes to the log.
            EXPECT_STREQ(e.what(), STT_UNSUPPORTED_MESSAGE);
        }
    }
    EXPECT_EQ(fx.ct2_builds, 1);
    EXPECT_TRUE(logs.contains("[ERROR] CTranslate2 Whisper runtime unavailable (no engine)"))
        << logs.all();
}

TEST(SttLocal, AppleSiliconFirstThenFallback) {
    {
        Fixture fx;
        SttLocal stt(fx.factories(true), fx.clock);
        EXPECT_EQ(stt._resolve_backend()->runtime_name(), "mlx");
        // When the Apple backend can be built, the other factory is not run at all.
        EXPECT_EQ(fx.ct2_builds, 0);
    }
    {
        testing::LogCapture logs;
        Fixture fx;
        fx.apple_fails = true;
        SttLocal stt(fx.factories(true), fx.clock);
        EXPECT_EQ(stt._resolve_backend()->runtime_name(), "fake-runtime");
        // The second resolution returns the same object, and the Apple factory, though it failed,
        // is not tried again.
        EXPECT_EQ(stt._resolve_backend(), fx.ct2);
        EXPECT_EQ(fx.apple_builds, 1);
        EXPECT_TRUE(
            logs.contains("[WARNING] Apple-silicon Whisper runtime unavailable "
                          "(mlx-whisper is not installed); using the CTranslate2 runtime "
                          "instead"))
            << logs.all();
    }
    {
        Fixture fx;  // not an Apple-silicon host: that backend is never tried
        SttLocal stt(fx.factories(false), fx.clock);
        stt._resolve_backend();
        EXPECT_EQ(fx.apple_builds, 0);
    }
}

TEST(SttLocal, WarmUpRunsOnItsNamedThreadAndOnlyLogsFailures) {
    testing::LogCapture logs;
    Fixture fx;
    SttLocal stt(fx.factories(false), fx.clock);  // the real detached starter
    // Builds the fake before the thread starts, so that fail_warm is set by the time warm_up runs.
    stt._resolve_backend();
    fx.ct2->fail_warm = true;
    stt.warm_up(Config(Json{{"stt", {{"model_size", "large-v3"}, {"compute", "cuda"}}}}));
    // Waits up to 500 times 10 ms, about 5 seconds, for the detached thread. The log line follows
    // the throw, so once it appears the fake's records are complete and can be read here.
    for (int i = 0; i < 500 && !logs.contains("Local STT warm-up failed (model.bin is truncated)");
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(logs.contains("[WARNING] Local STT warm-up failed (model.bin is truncated)"))
        << logs.all();
    ASSERT_EQ(fx.ct2->warmups.size(), 1u);
    EXPECT_EQ(fx.ct2->warmups[0], (std::pair<std::string, std::string>{"large-v3", "cuda"}));
    // The system keeps the first 15 bytes of a thread name.
    EXPECT_EQ(fx.ct2->warm_thread_name, std::string(WARMUP_THREAD_NAME).substr(0, 15));
}

TEST(SttLocal, WarmUpWithoutBackendLogsTheUnsupportedMessage) {
    testing::LogCapture logs;
    Fixture fx;
    fx.ct2_fails = true;
    std::vector<std::string> names;
    // The third argument replaces the thread starter, so the warm-up has ended when warm_up
    // returns and no waiting is needed. A missing backend is logged, not thrown to the caller.
    SttLocal stt(fx.factories(false), fx.clock,
                 [&](const std::string& name, std::function<void()> body) {
                     names.push_back(name);
                     body();  // run inline so the test sees the result
                 });
    stt.warm_up(Config(Json::object()));
    // The starter receives the full name of 16 characters, one more than a system thread name can
    // hold.
    EXPECT_EQ(names, (std::vector<std::string>{"stt-local-warmup"}));
    EXPECT_TRUE(logs.contains(std::string("[WARNING] Local STT warm-up failed (") +
                              STT_UNSUPPORTED_MESSAGE + ")"))
        << logs.all();
}

}  // namespace
}  // namespace quillet
