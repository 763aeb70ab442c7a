// The recorder and the Linux cue player against a real sound server: PulseAudio with a
// null sink "mic" whose monitor is the default source, reached through ALSA's pulse
// plugin (scripts/test-env). Speech comes from espeak-ng, played into the sink.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "core/audio/portaudio_input.h"
#include "core/audio/portaudio_session.h"
#include "core/audio/recorder.h"
#include "core/audio/wav.h"
#include "core/util/clock.h"
#include "platform/linux/audio_feedback.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

using Seconds = std::chrono::duration<double>;

std::vector<std::int16_t> pcm_of(const std::string& wav_bytes, int* rate = nullptr) {
    auto info = wav::parse(wav_bytes);
    if (!info)
        return {};
    if (rate)
        *rate = info->rate;
    std::vector<std::int16_t> out(info->data.size() / 2);
    std::memcpy(out.data(), info->data.data(), out.size() * 2);
    return out;
}

double rms(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
    double e = 0;
    to = std::min(to, s.size());
    for (std::size_t i = from; i < to; ++i)
        e += double(s[i]) * s[i];
    return to > from ? std::sqrt(e / double(to - from)) : 0.0;
}

int peak(const std::vector<std::int16_t>& s) {
    int p = 0;
    for (auto v : s)
        p = std::max(p, std::abs(int(v)));
    return p;
}

// The sound server starts delivering a short while after a stream opens; a dictation
// stream is opened at start-up, long before the first capture, so tests wait for it too.
void wait_until_flowing(const Recorder& rec) {
    auto b0 = rec.blocks_delivered();
    for (int i = 0; i < 300 && rec.blocks_delivered() < b0 + 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(rec.blocks_delivered(), b0 + 8) << "the input stream delivers nothing";
}

// The audio covers the wall-clock time of the capture. The lower bound allows for the
// stream latency and for a sound server starved of CPU on a loaded machine, which
// delivers late (seen: 88-94 % of real time with two cores and load 13).
void expect_length_matches(std::size_t samples, double duration) {
    double seconds = double(samples) / 16000.0;
    EXPECT_LE(seconds, duration + 0.1);
    EXPECT_GE(seconds, 0.7 * duration - 0.2) << "captured " << seconds << " s of " << duration;
}

class RealDevice : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* var : {"PULSE_SERVER", "ALSA_CONFIG_PATH", "QUILLET_TEST_ENV"}) {
            if (std::getenv(var) == nullptr) {
                missing_ = std::string(var) +
                           " is not set: run under ./dev test or "
                           "source the env file of scripts/test-env";
                return;
            }
        }
        session_ = new PortAudioSession();
    }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(missing_.empty()) << missing_;
        ASSERT_TRUE(session_->ready()) << session_->last_error();
    }
    // Runs a shell command (only fixed strings and our own temporary paths).
    static void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

    static inline std::string missing_;
    static inline PortAudioSession* session_ = nullptr;
    testing::TempDir dir;
};

TEST_F(RealDevice, CapturesSpeechPlayedIntoTheMicrophone) {
    PortAudioInput input(*session_);
    Recorder rec(input, system_clock());
    ASSERT_TRUE(rec.default_input_device_name().has_value()) << "no default input device";
    rec.ensure_stream(16000);
    ASSERT_TRUE(rec.is_ready());
    ASSERT_TRUE(rec.native_rate().has_value());
    wait_until_flowing(rec);

    std::string say = (dir / "say.wav").string();
    run("espeak-ng -w '" + say + "' 'Quillet records the microphone for one dictation at a time'");

    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(rec.start_recording(16000));
    auto started = std::chrono::steady_clock::now();
    EXPECT_LT(Seconds(started - t0).count(), 0.005) << "a start on a healthy stream is instant";
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    run("paplay -d mic '" + say + "'");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const double held = Seconds(std::chrono::steady_clock::now() - started).count();
    auto [wav, duration] = rec.stop_recording(16000, 0.4);
    // The stop keeps capturing until the stream has delivered the last words.
    double wall = Seconds(std::chrono::steady_clock::now() - started).count();

    int rate = 0;
    auto pcm = pcm_of(wav, &rate);

    ASSERT_FALSE(pcm.empty()) << "nothing captured";
    EXPECT_EQ(rate, 16000);
    EXPECT_EQ(wav.size(), 44 + 2 * pcm.size());
    EXPECT_NEAR(duration, held, 0.05);
    expect_length_matches(pcm.size(), wall);
    EXPECT_GT(peak(pcm), 0.2 * 32767) << "espeak-ng speech peaks near 0.7";
    // Silence before the speech, sound during it.
    double lead = rms(pcm, 0, 16000 / 10 * 2);
    double speech = rms(pcm, 16000 / 2, pcm.size() - 16000 / 2);
    EXPECT_GT(speech, 10 * std::max(lead, 1.0));
}

TEST_F(RealDevice, ACaptureShorterThanTheMinimumReturnsNothing) {
    PortAudioInput input(*session_);
    Recorder rec(input, system_clock());
    rec.ensure_stream(16000);
    ASSERT_TRUE(rec.start_recording(16000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto [wav, duration] = rec.stop_recording(16000, 0.4);
    EXPECT_TRUE(wav.empty());
    EXPECT_NEAR(duration, 0.2, 0.1);
}

TEST_F(RealDevice, RefreshThenStartReopensOnTheRealDevice) {
    PortAudioInput input(*session_);
    Recorder rec(input, system_clock());
    rec.ensure_stream(16000);
    rec.refresh_audio_devices();
    EXPECT_FALSE(rec.is_ready());
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(rec.start_recording(16000));
    EXPECT_TRUE(rec.is_ready());
    // The new stream takes a moment to deliver; the capture is already on by then.
    wait_until_flowing(rec);
    auto flowing = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    auto [wav, duration] = rec.stop_recording(16000, 0.4);
    double since_flowing = Seconds(std::chrono::steady_clock::now() - flowing).count();
    // The capture ran until the stop returned (it waits for the last buffer).
    double wall = Seconds(std::chrono::steady_clock::now() - started).count();
    double seconds = double(pcm_of(wav).size()) / 16000.0;
    EXPECT_GE(wall, duration);
    EXPECT_LE(seconds, wall + 0.1);
    EXPECT_GE(seconds, 0.7 * since_flowing - 0.2) << "captured " << seconds << " s";
}

// Rising zero crossings per second over the loudest stretch.
double dominant_frequency(const std::vector<std::int16_t>& s, int rate) {
    std::size_t loud_from = 0;
    while (loud_from < s.size() && std::abs(int(s[loud_from])) < 1000)
        ++loud_from;
    std::size_t to = std::min(s.size(), loud_from + std::size_t(rate) / 20);  // 50 ms
    int rising = 0;
    for (std::size_t i = loud_from + 1; i < to; ++i) {
        if (s[i - 1] < 0 && s[i] >= 0)
            ++rising;
    }
    return to > loud_from ? rising * double(rate) / double(to - loud_from) : 0.0;
}

TEST_F(RealDevice, LinuxCuePlaysThroughTheOutputWithoutBlocking) {
    PortAudioInput input(*session_);
    Recorder rec(input, system_clock());
    rec.ensure_stream(16000);
    wait_until_flowing(rec);
    PortAudioCuePlayer player(*session_);
    ASSERT_TRUE(rec.start_recording(16000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto t0 = std::chrono::steady_clock::now();
    player.play("start");
    EXPECT_LT(Seconds(std::chrono::steady_clock::now() - t0).count(), 0.005);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    auto [wav, duration] = rec.stop_recording(16000, 0.4);
    for (int i = 0; i < 100 && player.cues_finished() < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(player.cues_started(), 1u);
    EXPECT_EQ(player.cues_finished(), 1u);
    EXPECT_EQ(player.cues_failed(), 0u);
    auto pcm = pcm_of(wav);
    EXPECT_GT(peak(pcm), 0.15 * 32767) << "the 0.22-volume tone reached the monitor";
    EXPECT_NEAR(dominant_frequency(pcm, 16000), 1200, 100);
}

TEST_F(RealDevice, OverlappingCuesAndSoundOffAndUnknownNames) {
    PortAudioInput input(*session_);
    Recorder rec(input, system_clock());
    rec.ensure_stream(16000);
    wait_until_flowing(rec);
    PortAudioCuePlayer player(*session_);

    ASSERT_TRUE(rec.start_recording(16000));
    player.play("start", false);
    player.play("chime");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    auto [quiet, d1] = rec.stop_recording(16000, 0.4);
    EXPECT_EQ(player.cues_started() + player.cues_failed(), 0u);
    EXPECT_LT(peak(pcm_of(quiet)), 300) << "nothing was played";

    player.play("lock");
    player.play("error");  // overlaps the lock cue
    for (int i = 0; i < 200 && player.cues_finished() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(player.cues_started(), 2u);
    EXPECT_EQ(player.cues_finished(), 2u);
}

}  // namespace
}  // namespace quillet
