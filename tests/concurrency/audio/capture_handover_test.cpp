// The audio thread appends while key and worker threads start and stop captures: every
// block must end up in exactly one capture, whole and in order.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

// The audio thread: block k carries k (mod WRAP), exactly representable after the x32767
// truncation. Stops and joins when it goes out of scope, also when an assertion returns.
class TaggedAudio {
public:
    TaggedAudio(testing::FakeAudioInput& input, std::chrono::microseconds period)
        : thread_([this, &input, period] {
              std::vector<float> block(BLOCK);
              for (long k = 0; !done_.load(); ++k) {
                  std::fill(block.begin(), block.end(), float((k % WRAP) + 0.5) / 32767.0f);
                  input.deliver(block);
                  std::this_thread::sleep_for(period);
              }
          }) {}
    ~TaggedAudio() {
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// One capture's tagged blocks must be whole, consecutive, and later than every block of the
// capture before it.
void check_blocks(const std::string& wav, long& previous_last, int& captures_with_audio) {
    if (wav.empty())
        return;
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

TEST(CaptureHandover, NoBlockIsLostOrTakenTwiceBetweenAppendAndStop) {
    testing::FakeAudioInput input;
    input.device = InputDevice{"Fake Mic", 16000};
    testing::FakeClock clock;
    testing::LogCapture logs;
    // Thousands of blocks a second: chunks large enough (4096 blocks ready ahead) that the
    // housekeeping thread keeps up even when a loaded machine starves it for a while.
    Recorder::Options options;
    options.chunk_frames = std::size_t{1} << 20;
    Recorder rec(input, clock, nullptr, options);
    rec.ensure_stream(16000);

    TaggedAudio audio(input, std::chrono::microseconds(50));

    long previous_last = -1;
    int captures_with_audio = 0;
    for (int cycle = 0; cycle < 200; ++cycle) {
        ASSERT_TRUE(rec.start_recording(16000));
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 37 * (cycle % 50)));
        auto [wav, duration] = rec.stop_recording(16000, 0.0);
        ASSERT_NO_FATAL_FAILURE(check_blocks(wav, previous_last, captures_with_audio));
    }
    EXPECT_GT(captures_with_audio, 50);
    EXPECT_FALSE(logs.contains("Dropped")) << logs.all();
}

// The user presses again while the stop waits for the last words (a worker stops, the key
// thread starts): the press records, every block lands in exactly one of the two captures,
// and the stop's wait hands over cleanly whichever side wins.
TEST(CaptureHandover, APressDuringTheStopsWaitRecordsAndNoBlockIsTakenTwice) {
    testing::FakeAudioInput input;
    input.device = InputDevice{"Fake Mic", 16000};
    input.latency = 0.05;
    testing::FakeClock clock;
    testing::LogCapture logs;
    // The press thread's capture runs while threads are made and joined, which can take
    // a long time on a loaded machine under the sanitizer. A block a millisecond and large
    // chunks keep the housekeeping thread ahead (a second of blocks is ready ahead of the
    // writer), so a block missing from a capture means the hand-over lost it.
    Recorder::Options options;
    options.chunk_frames = std::size_t{1} << 18;
    options.handover_wait = 30.0;  // the even cycles hold the stop until the press waits
    Recorder rec(input, clock, nullptr, options);
    rec.ensure_stream(16000);
    TaggedAudio audio(input, std::chrono::milliseconds(1));

    const auto hand_overs = [&] {
        const auto lines = logs.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("Waiting for the previous recording to be handed over") !=
                   std::string::npos;
        });
    };
    long previous_last = -1;
    int captures_with_audio = 0;
    ASSERT_TRUE(rec.start_recording(16000));
    for (int cycle = 0; cycle < 100; ++cycle) {
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + 97 * (cycle % 30)));
        std::atomic<bool> started{false};
        std::thread press;
        const auto waited_before = hand_overs();
        // Runs on the stopping thread while its wait sleeps. On even cycles the stop holds
        // on until the press is waiting for it, so the hand-over path surely runs; on odd
        // ones the two race freely.
        clock.on_sleep = [&](double) {
            if (press.joinable())
                return;
            press = std::thread([&] { started = rec.start_recording(16000); });
            for (int i = 0; cycle % 2 == 0 && i < 2000 && hand_overs() == waited_before; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        auto [wav, duration] = rec.stop_recording(16000, 0.0);
        clock.on_sleep = nullptr;
        ASSERT_TRUE(press.joinable()) << "the stop waited for its last buffer";
        press.join();
        ASSERT_TRUE(started) << "a press during the stop's wait must record";
        ASSERT_NO_FATAL_FAILURE(check_blocks(wav, previous_last, captures_with_audio));
    }
    auto [last, d] = rec.stop_recording(16000, 0.0);
    ASSERT_NO_FATAL_FAILURE(check_blocks(last, previous_last, captures_with_audio));
    EXPECT_GT(captures_with_audio, 50);
    EXPECT_FALSE(logs.contains("Dropped")) << logs.all();
    EXPECT_GE(hand_overs(), 50) << "every even cycle's press waited for the hand-over";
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
