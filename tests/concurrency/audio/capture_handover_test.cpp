// The audio thread appends while key and worker threads start and stop captures: every
// block must end up in exactly one capture, whole and in order.
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "core/audio/recorder.h"
#include "core/audio/wav.h"
#include "support/fake_audio_input.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace quillet {
namespace {

constexpr int BLOCK = 1024;
constexpr int WRAP = 30000;

TEST(CaptureHandover, NoBlockIsLostOrTakenTwiceBetweenAppendAndStop) {
    testing::FakeAudioInput input;
    input.device = InputDevice{"Fake Mic", 16000};
    testing::FakeClock clock;
    testing::LogCapture logs;
    Recorder rec(input, clock);
    rec.ensure_stream(16000);

    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<float> block(BLOCK);
        for (long k = 0; !done.load(); ++k) {
            // Block k carries k (mod WRAP), exactly representable after x32767 truncation.
            std::fill(block.begin(), block.end(), float((k % WRAP) + 0.5) / 32767.0f);
            input.deliver(block);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });

    long previous_last = -1;
    int captures_with_audio = 0;
    for (int cycle = 0; cycle < 200; ++cycle) {
        ASSERT_TRUE(rec.start_recording(16000));
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 37 * (cycle % 50)));
        auto [wav, duration] = rec.stop_recording(16000, 0.0);
        if (wav.empty())
            continue;
        auto info = wav::parse(wav);
        ASSERT_TRUE(info);
        std::vector<std::int16_t> pcm(info->data.size() / 2);
        std::memcpy(pcm.data(), info->data.data(), info->data.size());
        ASSERT_EQ(pcm.size() % BLOCK, 0u) << "blocks are stored whole";
        for (std::size_t b = 0; b < pcm.size() / BLOCK; ++b) {
            long v = pcm[b * BLOCK];
            for (int i = 1; i < BLOCK; ++i)
                ASSERT_EQ(pcm[b * BLOCK + i], v);
            if (b > 0) {
                ASSERT_EQ(v, (pcm[(b - 1) * BLOCK] + 1) % WRAP) << "a block was lost or repeated";
            }
        }
        long first = pcm.front();
        if (previous_last >= 0) {
            long step = ((first - previous_last) % WRAP + WRAP) % WRAP;
            ASSERT_TRUE(step >= 1 && step < WRAP / 2) << "a block was taken by two captures";
        }
        previous_last = pcm.back();
        ++captures_with_audio;
    }
    done = true;
    audio.join();
    EXPECT_GT(captures_with_audio, 50);
    EXPECT_FALSE(logs.contains("Dropped")) << logs.all();
}

TEST(CaptureHandover, ForceResetFromTheWatchdogRacesStartsAndStopsSafely) {
    testing::FakeAudioInput input;
    input.device = InputDevice{"Fake Mic", 16000};
    testing::FakeClock clock;
    Recorder rec(input, clock);
    rec.ensure_stream(16000);
    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<float> block(BLOCK, 0.25f);
        while (!done.load()) {
            input.deliver(block);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    std::thread watchdog([&] {
        while (!done.load()) {
            rec.force_reset();
            (void)rec.is_stalled();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    for (int cycle = 0; cycle < 300; ++cycle) {
        if (rec.start_recording(16000)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            auto [wav, d] = rec.stop_recording(16000, 0.0);
            if (!wav.empty()) {
                auto info = wav::parse(wav);
                ASSERT_TRUE(info);
                ASSERT_EQ(info->data.size() % (2 * BLOCK), 0u);
            }
        }
    }
    done = true;
    audio.join();
    watchdog.join();
    // Whatever interleaving happened, the recorder is left consistent and usable.
    EXPECT_FALSE(rec.is_recording());
    ASSERT_TRUE(rec.start_recording(16000));
    input.deliver(std::vector<float>(BLOCK, 0.5f));
    auto [wav, d] = rec.stop_recording(16000, 0.0);
    auto info = wav::parse(wav);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->data.size(), 2u * BLOCK);
}

}  // namespace
}  // namespace quillet
