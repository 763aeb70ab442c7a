#include "core/audio/recorder.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "recorder_fixture.h"

namespace quillet {
namespace {

using namespace recorder_test;

TEST_F(RecorderTest, EnsureStreamOpensAtTheDevicesNativeRateAndStartOnlyFlipsTheFlag) {
    Recorder rec(input, clock, nullptr, manual());
    rec.ensure_stream(16000);
    EXPECT_EQ(input.opened_rate(), 48000);
    EXPECT_EQ(rec.native_rate(), 48000);
    EXPECT_TRUE(logs.contains("[INFO] Opening persistent stream — mic: Fake Mic, rate: 48000Hz"));
    ASSERT_TRUE(rec.start_recording(16000));
    EXPECT_TRUE(rec.is_recording());
    EXPECT_EQ(input.opens(), 1) << "a healthy stream is not reopened";
    EXPECT_DOUBLE_EQ(rec.get_record_start(), clock.monotonic());
}

TEST_F(RecorderTest, SecondStartWhileCapturingReturnsFalseAndKeepsTheCapture) {
    Recorder rec(input, clock, nullptr, manual());
    rec.ensure_stream(16000);
    input.device = InputDevice{"Fake Mic", 16000};
    rec.ensure_stream(16000);
    ASSERT_TRUE(rec.start_recording(16000));
    double started = rec.get_record_start();
    feed(std::vector<float>(8000, 0.25f));
    clock.advance(0.5);
    EXPECT_FALSE(rec.start_recording(16000));
    EXPECT_DOUBLE_EQ(rec.get_record_start(), started);
    feed(std::vector<float>(8000, 0.25f));
    clock.advance(0.5);
    auto [wav, duration] = rec.stop_recording(48000, 0.4);
    EXPECT_DOUBLE_EQ(duration, 1.0);
    // Native 48000 (first open) -> 48000: 16000 samples pass through unchanged.
    EXPECT_EQ(pcm_of(wav).size(), 16000u);
}

TEST_F(RecorderTest, StopWhileIdleReturnsNothing) {
    Recorder rec(input, clock, nullptr, manual());
    rec.ensure_stream(16000);
    auto [wav, duration] = rec.stop_recording(16000, 0.4);
    EXPECT_TRUE(wav.empty());
    EXPECT_EQ(duration, 0.0);
}

TEST_F(RecorderTest, ResamplesFortyEightKilohertzToSixteenKeepingBothEnds) {
    Recorder rec(input, clock, nullptr, manual());
    rec.ensure_stream(16000);
    ASSERT_TRUE(rec.start_recording(16000));
    std::vector<float> ramp(48000);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = -0.9f + 1.8f * float(i) / 47999.0f;
    feed(ramp);
    clock.advance(1.0);
    auto [wav, duration] = rec.stop_recording(16000, 0.4);
    ASSERT_EQ(wav.size(), 44u + 2 * 16000);
    // The canonical header, field by field.
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, wav.data() + at, 4);
        return v;
    };
    auto u16 = [&](std::size_t at) {
        std::uint16_t v;
        std::memcpy(&v, wav.data() + at, 2);
        return v;
    };
    EXPECT_EQ(u32(4), 36u + 32000);
    EXPECT_EQ(u32(16), 16u);
    EXPECT_EQ(u16(20), 1);
    EXPECT_EQ(u16(22), 1);
    EXPECT_EQ(u32(24), 16000u);
    EXPECT_EQ(u32(28), 32000u);
    EXPECT_EQ(u16(32), 2);
    EXPECT_EQ(u16(34), 16);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(u32(40), 32000u);
    auto pcm = pcm_of(wav);
    EXPECT_EQ(pcm.front(), std::int16_t(-0.9f * 32767.0));
    EXPECT_EQ(pcm.back(), std::int16_t(double(ramp.back()) * 32767.0));
    // Output k sits at input position k * 47999 / 15999, on the ramp.
    double pos = 8000.0 * 47999.0 / 15999.0;
    EXPECT_NEAR(pcm[8000], (-0.9 + 1.8 * pos / 47999.0) * 32767.0, 1.0);
    EXPECT_TRUE(logs.contains("[INFO] Resampling 48000 samples from 48000Hz to 16000Hz"));
}

TEST_F(RecorderTest, ResamplesFortyFourPointOneKilohertzToTheRoundedLength) {
    input.device = InputDevice{"Fake Mic", 44100};
    Recorder rec(input, clock, nullptr, manual());
    rec.ensure_stream(16000);
    for (std::size_t n : {44100u, 10000u, 22051u}) {
        ASSERT_TRUE(rec.start_recording(16000));
        feed(std::vector<float>(n, 0.1f));
        clock.advance(1.0);
        auto [wav, duration] = rec.stop_recording(16000, 0.4);
        std::size_t expected = static_cast<std::size_t>(std::llround(double(n) * 16000 / 44100));
        EXPECT_EQ(pcm_of(wav).size(), expected) << n;
    }
}

TEST_F(RecorderTest, ConvertsByTruncationAndSaturatesOutsideTheRange) {
    input.device = InputDevice{"Fake Mic", 16000};
    Recorder rec(input, clock, nullptr, manual());
    rec.ensure_stream(16000);
    ASSERT_TRUE(rec.start_recording(16000));
    input.deliver({1.0f, -1.0f, 0.5f, -0.5f, 1.5f, -1.5f, 0.0f, 0.99999f});
    clock.advance(1.0);
    auto [wav, duration] = rec.stop_recording(16000, 0.4);
    // No resampling at equal rates: n in, n out.
    EXPECT_EQ(pcm_of(wav),
              (std::vector<std::int16_t>{32767, -32767, 16383, -16383, 32767, -32768, 0, 32766}));
    EXPECT_FALSE(logs.contains("Resampling"));
}

TEST_F(RecorderTest, EmptyAndTooShortCapturesReturnNoAudioButTheDuration) {
    Recorder rec(input, clock, nullptr, manual());
    rec.ensure_stream(16000);
    ASSERT_TRUE(rec.start_recording(16000));
    clock.advance(1.5);
    auto [none, d1] = rec.stop_recording(16000, 0.4);
    EXPECT_TRUE(none.empty());
    EXPECT_DOUBLE_EQ(d1, 1.5);

    ASSERT_TRUE(rec.start_recording(16000));
    feed(std::vector<float>(9600, 0.3f));
    clock.advance(0.2);
    auto [short_wav, d2] = rec.stop_recording(16000, 0.4);
    EXPECT_TRUE(short_wav.empty());
    EXPECT_NEAR(d2, 0.2, 1e-9);
    EXPECT_FALSE(rec.is_recording());
}

// A lockable hotkey's stop comes a double-tap gap (0.4 s) after the release, and the audio
// goes on meanwhile. Whether the press was too short is decided by the hold, start to
// release: otherwise no tap is ever too short, and its silence is transcribed and pasted.
TEST_F(RecorderTest, ATapIsTooShortByItsHoldNotByTheGapAfterIt) {
    const struct {
        double held;
        bool marked;  // released (a lockable hotkey), the stop a gap later
        bool kept;
    } cases[] = {{0.1, true, false}, {0.39, true, false}, {0.6, true, true}, {0.1, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.held) + (c.marked ? " then the gap" : ""));
        Recorder rec(input, clock, nullptr, manual());
        rec.ensure_stream(16000);
        ASSERT_TRUE(rec.start_recording(16000));
        feed(std::vector<float>(static_cast<size_t>(c.held * 16000), 0.3f));
        clock.advance(c.held);
        if (c.marked) {
            rec.mark_capture_end();
            feed(std::vector<float>(6400, 0.0f));  // the gap's room noise
            clock.advance(0.4);
        }
        auto [wav, duration] = rec.stop_recording(16000, 0.4);
        EXPECT_EQ(!wav.empty(), c.kept);
        EXPECT_NEAR(duration, c.held + (c.marked ? 0.4 : 0.0), 0.01) << "wall clock, start to stop";
    }
}

TEST_F(RecorderTest, StallIsReportedOnlyAfterFiveSecondsWithoutABlockWhileCapturing) {
    Recorder rec(input, clock, nullptr, manual());
    rec.ensure_stream(16000);
    clock.advance(100);
    EXPECT_FALSE(rec.is_stalled()) << "never stalled while idle";
    ASSERT_TRUE(rec.start_recording(16000));
    clock.advance(4.9);
    EXPECT_FALSE(rec.is_stalled());
    clock.advance(0.2);
    EXPECT_TRUE(rec.is_stalled()) << "a stream that delivers nothing stalls 5 s after start";
    input.deliver(std::vector<float>(1024, 0.0f));
    EXPECT_FALSE(rec.is_stalled());
    clock.advance(5.01);
    EXPECT_TRUE(rec.is_stalled());
    EXPECT_TRUE(rec.force_reset());
    EXPECT_FALSE(rec.is_stalled());
}

TEST_F(RecorderTest, ForceResetDropsTheCaptureAndTheNextCaptureStartsClean) {
    input.device = InputDevice{"Fake Mic", 16000};
    Recorder rec(input, clock, nullptr, manual());
    rec.ensure_stream(16000);
    EXPECT_FALSE(rec.force_reset());
    ASSERT_TRUE(rec.start_recording(16000));
    feed(std::vector<float>(16000, 0.5f));
    EXPECT_TRUE(rec.force_reset());
    EXPECT_FALSE(rec.is_recording());
    auto [wav, duration] = rec.stop_recording(16000, 0.4);
    EXPECT_TRUE(wav.empty());
    EXPECT_EQ(duration, 0.0);
    EXPECT_EQ(input.opens(), 1) << "the stream is left alone";

    ASSERT_TRUE(rec.start_recording(16000));
    feed(std::vector<float>(8000, -0.25f));
    clock.advance(1.0);
    auto [fresh, d] = rec.stop_recording(16000, 0.4);
    auto pcm = pcm_of(fresh);
    ASSERT_EQ(pcm.size(), 8000u) << "the dropped capture must not leak into the next one";
    EXPECT_EQ(pcm.front(), -8191);
}

// The stream delivers audio up to a period late, so a stop waits (recording on) for the
// first buffer after the end of speech, bounded by the stream's latency; a release marked
// long enough before the stop needs no wait at all.
TEST_F(RecorderTest, StopWaitsForTheBufferThatCarriesTheLastWords) {
    constexpr double POLL = Recorder::DELIVERY_POLL;
    constexpr double SETTLE = Recorder::BURST_SETTLE;
    const struct {
        const char* name;
        double latency;       // what the stream reports
        double mark_at;       // seconds before the stop the end is marked; < 0: never
        bool clear_mark;      // a double tap locked the recording on after the mark
        bool block_after_mark;  // a buffer arrived between the mark and the stop
        int arrives_on_poll;  // the stop's n-th sleep sees the next buffer; 0: none comes
        double expected_wait;
        bool last_buffer_kept;
    } cases[] = {
        {"next buffer after the stop", 0.2, -1, false, false, 3, 3 * POLL + SETTLE, true},
        {"silent stream: the latency", 0.2, -1, false, false, 0, 0.2, false},
        {"absurd latency is bounded", 3.0, -1, false, false, 0, Recorder::MAX_DELIVERY_WAIT,
         false},
        {"no latency, no wait", 0.0, -1, false, false, 1, 0.0, false},
        {"released a gap earlier, delivered since", 0.2, 0.4, false, true, 1, 0.0, false},
        {"released a gap earlier, nothing since: the rest of the latency", 0.1, 0.04, false,
         false, 0, 0.06, false},
        {"lock cleared the mark", 0.2, 0.4, true, true, 2, 2 * POLL + SETTLE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioInput in;
        in.device = InputDevice{"Fake Mic", 16000};
        in.latency = c.latency;
        FakeClock clk;
        Recorder rec(in, clk, nullptr, manual());
        rec.ensure_stream(16000);
        ASSERT_TRUE(rec.start_recording(16000));
        in.deliver(std::vector<float>(16000, 0.5f));
        std::size_t frames = 16000;
        if (c.mark_at >= 0) {
            clk.advance(1.0 - c.mark_at);
            rec.mark_capture_end();
            if (c.clear_mark)
                rec.clear_capture_end();
            clk.advance(c.mark_at / 2);
            if (c.block_after_mark) {
                in.deliver(std::vector<float>(800, 0.5f));
                frames += 800;
            }
            clk.advance(c.mark_at / 2);
        } else {
            clk.advance(1.0);
        }
        double waited = 0;
        int sleeps = 0;
        clk.on_sleep = [&](double s) {
            waited += s;
            if (++sleeps == c.arrives_on_poll)
                in.deliver(std::vector<float>(1600, -0.25f));
        };
        auto [wav, duration] = rec.stop_recording(16000, 0.4);
        EXPECT_NEAR(waited, c.expected_wait, 1e-9);
        const auto pcm = pcm_of(wav);
        ASSERT_EQ(pcm.size(), frames + (c.last_buffer_kept ? 1600u : 0u));
        if (c.last_buffer_kept) {
            EXPECT_EQ(pcm.back(), -8191) << "the buffer that came during the wait is kept";
        }
        EXPECT_NEAR(duration, 1.0, 1e-9) << "a tap's length is what the user held, not the wait";
    }
}

TEST_F(RecorderTest, ACaptureRestartedDuringTheStopsWaitIsLeftToItsOwnStop) {
    input.device = InputDevice{"Fake Mic", 16000};
    input.latency = 0.2;
    Recorder rec(input, clock, nullptr, manual());
    ASSERT_NO_FATAL_FAILURE(record_one_second(rec));
    // While the stop waits, the watchdog resets the capture and the user starts another.
    clock.on_sleep = [&](double) {
        clock.on_sleep = nullptr;
        ASSERT_TRUE(rec.force_reset());
        ASSERT_TRUE(rec.start_recording(16000));
        feed(std::vector<float>(8000, -0.25f));
    };
    auto [wav, duration] = rec.stop_recording(16000, 0.4);
    EXPECT_TRUE(wav.empty());
    EXPECT_TRUE(rec.is_recording()) << "the new capture must go on";

    clock.advance(1.0);
    auto [fresh, d] = rec.stop_recording(16000, 0.4);
    auto pcm = pcm_of(fresh);
    ASSERT_EQ(pcm.size(), 8000u);
    EXPECT_EQ(pcm.front(), -8191);
}

// The user lets go and presses again while the stop still waits for the last words: the
// press waits for the hand-over instead of finding the microphone busy (which lost the whole
// next dictation), and each recording keeps its own audio.
TEST_F(RecorderTest, AStartDuringTheStopsWaitRecordsAfreshAfterTheHandOver) {
    input.device = InputDevice{"Fake Mic", 16000};
    input.latency = 0.2;
    Recorder rec(input, clock, nullptr, manual());
    ASSERT_NO_FATAL_FAILURE(record_one_second(rec));
    std::thread press;
    std::atomic<bool> started{false};
    bool press_waited = false;
    clock.on_sleep = [&](double) {
        if (press.joinable())
            return;
        press = std::thread([&] { started = rec.start_recording(16000); });
        // The last words arrive only once the press is waiting for them to be taken.
        press_waited = eventually(
            [&] { return logs.contains("Waiting for the previous recording to be handed over"); });
        input.deliver(std::vector<float>(1600, -0.25f));
    };
    auto [wav, duration] = rec.stop_recording(16000, 0.4);
    press.join();
    clock.on_sleep = nullptr;
    EXPECT_TRUE(press_waited);
    EXPECT_TRUE(started) << "the press must record, not find the microphone busy";
    auto old_pcm = pcm_of(wav);
    ASSERT_EQ(old_pcm.size(), 17600u) << "the stop keeps the buffer it waited for";
    EXPECT_EQ(old_pcm.back(), -8191);

    feed(std::vector<float>(8000, 0.125f));
    clock.advance(1.0);
    auto [fresh, d] = rec.stop_recording(16000, 0.4);
    auto pcm = pcm_of(fresh);
    ASSERT_EQ(pcm.size(), 8000u) << "the new recording starts after the hand-over";
    EXPECT_EQ(pcm.front(), 4095);
}

// The dispatch claims the capture for its run before the run's thread exists: a press that
// beats that thread to the stop waits for the hand-over too. A claim no stop follows lapses,
// and the capture is then an ordinary running one again.
TEST_F(RecorderTest, AClaimedCaptureIsHandedOverToAPressThatBeatsTheStop) {
    Recorder rec(input, clock, nullptr, manual());
    ASSERT_NO_FATAL_FAILURE(record_one_second(rec));
    rec.expect_stop();
    EXPECT_TRUE(rec.is_being_stopped());
    std::atomic<bool> started{false};
    std::thread press([&] { started = rec.start_recording(16000); });
    ASSERT_TRUE(eventually(
        [&] { return logs.contains("Waiting for the previous recording to be handed over"); }));
    auto [wav, duration] = rec.stop_recording(48000, 0.4);  // the run's thread gets there
    press.join();
    EXPECT_TRUE(started);
    EXPECT_EQ(pcm_of(wav).size(), 16000u);

    rec.expect_stop();
    clock.advance(Recorder::STOP_CLAIM_LAPSE);
    EXPECT_FALSE(rec.is_being_stopped()) << "no stop came: the watchdog may act again";
    EXPECT_FALSE(rec.start_recording(16000)) << "and a press finds it running";
}

// A stop that fails in its wait must not leave the capture marked as ending: the watchdog
// skips a capture that is being stopped, and a press would wait for a hand-over that never
// comes.
TEST_F(RecorderTest, AStopThatFailsInItsWaitLeavesTheCaptureToTheWatchdog) {
    input.latency = 0.2;
    Recorder rec(input, clock, nullptr, manual());
    rec.ensure_stream(16000);
    ASSERT_TRUE(rec.start_recording(16000));
    clock.advance(1.0);
    clock.on_sleep = [&](double) {
        EXPECT_TRUE(rec.is_being_stopped());
        throw std::runtime_error("clock failed");
    };
    EXPECT_THROW(rec.stop_recording(16000, 0.4), std::runtime_error);
    clock.on_sleep = nullptr;
    EXPECT_TRUE(rec.is_recording());
    EXPECT_FALSE(rec.is_being_stopped());
}

TEST_F(RecorderTest, FailedDeviceQueryOpensAtTheTargetRate) {
    input.device.reset();
    Recorder rec(input, clock, nullptr, manual());
    rec.ensure_stream(22050);
    EXPECT_EQ(input.opened_rate(), 22050);
    EXPECT_TRUE(logs.contains("[WARNING] Could not query input device: Device unavailable"));
    EXPECT_FALSE(rec.default_input_device_name().has_value());
}

TEST_F(RecorderTest, DefaultInputDeviceNameForTheBanner) {
    Recorder rec(input, clock, nullptr, manual());
    EXPECT_EQ(rec.default_input_device_name(), "Fake Mic");
}

TEST_F(RecorderTest, ThreeFailedOpensRefreshTwicePauseAndClearTheFlag) {
    input.failing_opens = -1;
    Recorder rec(input, clock, nullptr, manual());
    double before = clock.monotonic();
    EXPECT_FALSE(rec.start_recording(16000));
    EXPECT_FALSE(rec.is_recording());
    EXPECT_NEAR(clock.monotonic() - before, 0.3, 1e-9);
    EXPECT_EQ(input.calls(), (std::vector<std::string>{"query", "open", "reinitialize", "query",
                                                       "open", "reinitialize", "query", "open"}));
    for (const char* line : {"[WARNING] Failed to open persistent stream: Invalid device",
                             "[WARNING] Refreshing audio devices and retrying...",
                             "[WARNING] Waiting for audio subsystem to settle...",
                             "[INFO] Audio device list refreshed",
                             "[ERROR] Audio device unavailable after 3 attempts"}) {
        EXPECT_TRUE(logs.contains(line)) << line;
    }
}

TEST_F(RecorderTest, AFailedStartLeavesACaptureStartedDuringItsAttemptsRunning) {
    input.device = InputDevice{"Fake Mic", 16000};
    input.failing_opens = 3;  // the first start's three attempts fail, the next open works
    Recorder rec(input, clock, nullptr, manual());
    std::thread second;
    std::atomic<bool> second_started{false};
    bool interleaved = false;
    clock.on_sleep = [&](double) {
        // During the pause before the last attempt: the watchdog resets the capture and
        // the key thread starts another one, which waits for the stream.
        if (std::exchange(interleaved, true))
            return;
        EXPECT_TRUE(rec.force_reset());
        second = std::thread([&] { second_started = rec.start_recording(16000); });
        while (!rec.is_recording())
            std::this_thread::yield();
    };
    EXPECT_FALSE(rec.start_recording(16000));
    second.join();
    EXPECT_TRUE(second_started.load());
    EXPECT_TRUE(rec.is_recording()) << "the failed start cancelled the capture after it";
    input.deliver(std::vector<float>(8000, 0.5f));
    clock.advance(1.0);
    EXPECT_EQ(pcm_of(rec.stop_recording(16000, 0.4).first).size(), 8000u);
}

TEST_F(RecorderTest, OpenSucceedingOnTheSecondAttemptIsLogged) {
    input.failing_opens = 1;
    Recorder rec(input, clock, nullptr, manual());
    EXPECT_TRUE(rec.start_recording(16000));
    EXPECT_TRUE(rec.is_ready());
    EXPECT_TRUE(logs.contains("[INFO] Persistent stream opened on attempt 2"));
}

TEST_F(RecorderTest, StartReopensADeadStreamAndCapturesFromItsFirstBlock) {
    Recorder rec(input, clock, nullptr, manual());
    rec.ensure_stream(16000);
    input.kill_stream();
    ASSERT_TRUE(rec.start_recording(16000));
    EXPECT_EQ(input.opens(), 2);
    feed(std::vector<float>(48000, 0.2f));
    clock.advance(1.0);
    EXPECT_EQ(pcm_of(rec.stop_recording(16000, 0.4).first).size(), 16000u);
}

TEST_F(RecorderTest, RefreshDropsTheStreamSoNoCallHitsTheVoidHandle) {
    Recorder rec(input, clock, nullptr, manual());
    rec.ensure_stream(16000);
    rec.refresh_audio_devices();
    EXPECT_FALSE(rec.is_ready());
    EXPECT_TRUE(logs.contains("[INFO] Audio device list refreshed"));
    ASSERT_TRUE(rec.start_recording(16000));
    EXPECT_EQ(input.opens(), 2);
    EXPECT_EQ(input.void_calls(), 0);

    input.fail_reinitialize = true;
    rec.refresh_audio_devices();
    EXPECT_TRUE(logs.contains("[WARNING] Failed to refresh audio devices: Host API not found"));
    EXPECT_FALSE(rec.is_ready());
}

TEST_F(RecorderTest, StatusFlagsSetTheErrorFlagKeepTheBlockAndAreLoggedOffTheAudioThread) {
    input.device = InputDevice{"Fake Mic", 16000};
    Recorder rec(input, clock, nullptr, manual());
    rec.ensure_stream(16000);
    ASSERT_TRUE(rec.start_recording(16000));
    input.deliver(std::vector<float>(8000, 0.5f), INPUT_OVERFLOW);
    EXPECT_TRUE(rec.has_stream_error());
    EXPECT_FALSE(logs.contains("Audio stream error")) << "the callback itself never logs";
    rec.housekeeping();
    EXPECT_TRUE(logs.contains("[WARNING] Audio stream error: input overflow"));
    input.deliver(std::vector<float>(8000, 0.5f), INPUT_OVERFLOW);
    input.deliver(std::vector<float>(8000, 0.5f), INPUT_UNDERFLOW);
    rec.housekeeping();
    EXPECT_TRUE(
        logs.contains("[WARNING] Audio stream error: input underflow, input overflow (2 buffers)"));
    clock.advance(1.0);
    EXPECT_EQ(pcm_of(rec.stop_recording(16000, 0.4).first).size(), 24000u);
    EXPECT_TRUE(rec.start_recording(16000));
    EXPECT_FALSE(rec.has_stream_error()) << "a start clears the flag";
}

TEST_F(RecorderTest, BlocksAreDroppedAndReportedWhenStorageIsNotReadyInTime) {
    input.device = InputDevice{"Fake Mic", 16000};
    Recorder::Options o = manual();
    o.chunk_frames = 1024;  // four spare chunks: room for four blocks
    Recorder rec(input, clock, nullptr, o);
    rec.ensure_stream(16000);
    ASSERT_TRUE(rec.start_recording(16000));
    for (int i = 0; i < 5; ++i)
        input.deliver(std::vector<float>(1024, 0.1f));
    rec.housekeeping();
    EXPECT_TRUE(
        logs.contains("[WARNING] Dropped 1 audio blocks: capture memory was not ready in time"));
    for (int i = 0; i < 4; ++i)
        input.deliver(std::vector<float>(1024, 0.1f));
    clock.advance(1.0);
    EXPECT_EQ(pcm_of(rec.stop_recording(16000, 0.4).first).size(), 8u * 1024);
}

}  // namespace
}  // namespace quillet
