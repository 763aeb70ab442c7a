#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numbers>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/audio/audio_feedback.h"
#include "core/audio/cue_tones.h"
#include "core/audio/wav.h"

namespace quillet {
namespace {

// Frequency from the count of rising zero crossings.
double frequency_of(const std::vector<std::int16_t>& s) {
    int rising = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0)
            ++rising;
    }
    return rising * double(cue_tones::TONE_RATE) / double(s.size());
}

TEST(CueTones, LengthsFollowTheDuration) {
    struct Case {
        int ms;
        std::size_t n;
    } cases[] = {{120, 5292}, {180, 7938}, {90, 3969}, {220, 9702}, {0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(cue_tones::make_tone(1000, c.ms).size(), c.n) << c.ms;
}

TEST(CueTones, SineAtFullLevelThenALinearFadeOverTheLastFifth) {
    auto s = cue_tones::make_tone(1200, 120);
    const double peak = 0.22 * 32767;
    const std::size_t f = 5292 * 8 / 10;  // 4233
    EXPECT_EQ(s[0], 0);
    for (std::size_t i = 0; i < s.size(); ++i) {
        double env = i < f ? 1.0 : 1.0 - double(i - f) / double(s.size() - f);
        double expected =
            std::trunc(0.22 * env * 32767 * std::sin(2 * std::numbers::pi * 1200 * i / 44100.0));
        ASSERT_EQ(s[i], expected) << i;
        ASSERT_LE(std::abs(s[i]), peak) << i;
    }
    // Before the fade the tone reaches its level; at the end it is almost silent.
    int max_before = 0, max_last = 0;
    for (std::size_t i = 0; i < f; ++i)
        max_before = std::max(max_before, std::abs(int(s[i])));
    for (std::size_t i = s.size() - 5; i < s.size(); ++i) {
        max_last = std::max(max_last, std::abs(int(s[i])));
    }
    EXPECT_GT(max_before, peak * 0.99);
    EXPECT_LT(max_last, peak * 0.01);
    EXPECT_NEAR(frequency_of(s), 1200, 15);
}

TEST(CueTones, LoudToneIsClampedToSixteenBits) {
    auto s = cue_tones::make_tone(100, 20, 1.5);
    EXPECT_EQ(*std::max_element(s.begin(), s.end()), 32767);
    EXPECT_EQ(*std::min_element(s.begin(), s.end()), -32768);
}

TEST(CueTones, CueTableAndWavImages) {
    auto lock = cue_tones::wav_images_for("lock");
    ASSERT_EQ(lock.size(), 2u);
    std::vector<double> freqs;
    for (const auto& image : lock) {
        auto info = wav::parse(image);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->rate, 44100);
        EXPECT_EQ(info->channels, 1);
        EXPECT_EQ(info->sample_width, 2);
        EXPECT_EQ(image.size(), 44u + 2 * 3969);
        std::vector<std::int16_t> pcm(info->data.size() / 2);
        std::memcpy(pcm.data(), info->data.data(), info->data.size());
        freqs.push_back(frequency_of(pcm));
    }
    EXPECT_NEAR(freqs[0], 1200, 20);
    EXPECT_NEAR(freqs[1], 1600, 20) << "the higher tone plays second";
    EXPECT_EQ(cue_tones::samples_for("lock").size(), 2u * 3969);
    EXPECT_EQ(cue_tones::samples_for("error").size(), 9702u);
    EXPECT_TRUE(cue_tones::wav_images_for("beep").empty());
    EXPECT_TRUE(cue_tones::samples_for("").empty());
}

// A PlaySound stand-in: records each image and holds it "playing" until released.
class FakeWavOutput {
public:
    void operator()(const std::string& wav) {
        std::unique_lock l(mu_);
        played_.push_back(wav);
        cv_.notify_all();
        cv_.wait(l, [&] { return open_; });
        if (fail_)
            throw std::runtime_error("no audio device");
    }
    void release() {
        std::lock_guard l(mu_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait_for_count(std::size_t n) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, std::chrono::seconds(5), [&] { return played_.size() >= n; });
    }
    std::vector<std::string> played() {
        std::lock_guard l(mu_);
        return played_;
    }
    bool fail_ = false;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    std::vector<std::string> played_;
};

TEST(ThreadedWavCuePlayer, PlaysOnItsOwnThreadWithoutBlockingTheCaller) {
    FakeWavOutput out;
    {
        ThreadedWavCuePlayer player([&](const std::string& w) { out(w); });
        auto t0 = std::chrono::steady_clock::now();
        player.play("start");  // the output holds this cue until released
        player.play("stop");   // overlapping cues are fine
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
        ASSERT_TRUE(out.wait_for_count(2));
        out.release();
    }
    auto played = out.played();
    ASSERT_EQ(played.size(), 2u);
    std::vector<std::string> expected{cue_tones::wav_images_for("start")[0],
                                      cue_tones::wav_images_for("stop")[0]};
    std::sort(played.begin(), played.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(played, expected);
}

TEST(ThreadedWavCuePlayer, LockPlaysItsTwoTonesInOrder) {
    FakeWavOutput out;
    out.release();
    {
        ThreadedWavCuePlayer player([&](const std::string& w) { out(w); });
        player.play("lock");
        ASSERT_TRUE(out.wait_for_count(2));
    }
    EXPECT_EQ(out.played(), cue_tones::wav_images_for("lock"));
}

TEST(ThreadedWavCuePlayer, SoundOffUnknownNamesAndFailuresPlayNothingAndRaiseNothing) {
    FakeWavOutput out;
    out.release();
    out.fail_ = true;
    {
        ThreadedWavCuePlayer player([&](const std::string& w) { out(w); });
        player.play("start", false);
        player.play("bell");
        player.play("");
        player.play("lock");  // the first tone fails: the cue ends quietly
        ASSERT_TRUE(out.wait_for_count(1));
        player.play("error");
        ASSERT_TRUE(out.wait_for_count(2));
    }
    auto played = out.played();
    ASSERT_EQ(played.size(), 2u);
    EXPECT_EQ(played[0], cue_tones::wav_images_for("lock")[0]);
    EXPECT_EQ(played[1], cue_tones::wav_images_for("error")[0]);
}

TEST(SystemSoundCuePlayer, StartsThePlayerOnTheCuesSystemSound) {
    std::vector<std::string> launched;
    std::set<std::string> present{"/System/Library/Sounds/Tink.aiff",
                                  "/System/Library/Sounds/Pop.aiff",
                                  "/System/Library/Sounds/Morse.aiff"};
    SystemSoundCuePlayer player([&](const std::string& p) { return present.count(p) > 0; },
                                [&](const std::string& p) { launched.push_back(p); });
    player.play("start");
    player.play("stop");
    player.play("lock");
    player.play("error");         // Basso.aiff missing: skipped
    player.play("start", false);  // sound off
    player.play("tink");          // not a cue
    EXPECT_EQ(launched, (std::vector<std::string>{"/System/Library/Sounds/Tink.aiff",
                                                  "/System/Library/Sounds/Pop.aiff",
                                                  "/System/Library/Sounds/Morse.aiff"}));
    EXPECT_EQ(SystemSoundCuePlayer::sound_file("error"), "/System/Library/Sounds/Basso.aiff");
}

TEST(SystemSoundCuePlayer, ALaunchFailureIsSwallowed) {
    SystemSoundCuePlayer player([](const std::string&) { return true; },
                                [](const std::string&) { throw std::runtime_error("no afplay"); });
    EXPECT_NO_THROW(player.play("stop"));
}

}  // namespace
}  // namespace quillet
