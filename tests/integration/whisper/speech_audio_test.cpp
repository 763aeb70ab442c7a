// The audio front end on real recordings made at test time: espeak-ng speech, sox and
// libsndfile containers, decoded by FFmpeg and filtered by the voice-activity detector.
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "engines/whisper/audio_decoder.h"
#include "container_writer.h"
#include "engines/whisper/vad.h"
#include "support/temp_dir.h"

namespace quillet::whisper {
namespace {

void run(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::vector<float> speak(const quillet::testing::TempDir& dir, const std::string& name,
                         const std::string& text) {
    std::string path = (dir / (name + ".wav")).string();
    std::string cmd = "espeak-ng -v en -s 160 -w '" + path + "' '" + text + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return decode_audio_file(path);
}

void append_silence(std::vector<float>& a, double seconds) {
    a.insert(a.end(), size_t(seconds * SAMPLE_RATE), 0.0f);
}

double seconds(size_t samples) {
    return double(samples) / SAMPLE_RATE;
}

// [1 s silence] sentence A [2 s pause] sentence B [1 s silence], with the true spans.
struct Dictation {
    std::vector<float> audio;
    double a_begin, a_end, b_begin, b_end;
};

Dictation two_sentences(const quillet::testing::TempDir& dir) {
    Dictation d;
    auto a = speak(dir, "a", "Please schedule the patient for a follow up visit next Tuesday");
    auto b = speak(dir, "b", "The crown fits well and the bite is comfortable");
    append_silence(d.audio, 1.0);
    d.a_begin = seconds(d.audio.size());
    d.audio.insert(d.audio.end(), a.begin(), a.end());
    d.a_end = seconds(d.audio.size());
    append_silence(d.audio, 2.0);
    d.b_begin = seconds(d.audio.size());
    d.audio.insert(d.audio.end(), b.begin(), b.end());
    d.b_end = seconds(d.audio.size());
    append_silence(d.audio, 1.0);
    return d;
}

// Mains hum at 50 Hz with its harmonics up to 1 kHz, plus a little hiss.
void add_hum(std::vector<float>& a, double amplitude) {
    std::mt19937 rng(3);
    std::normal_distribution<float> hiss(0.0f, 0.002f);
    for (size_t n = 0; n < a.size(); ++n) {
        double t = double(n) / SAMPLE_RATE, v = 0;
        for (int h = 1; h <= 20; ++h)
            v += std::sin(2 * M_PI * 50.0 * h * t + h) / h;
        a[n] += float(amplitude * v) + hiss(rng);
    }
}

void expect_two_sentences(const std::vector<SpeechSegment>& segs, const Dictation& d) {
    ASSERT_EQ(segs.size(), 2u);
    // Each segment covers its sentence (espeak's own leading/trailing quiet aside) and the
    // pause between them stays out.
    EXPECT_LE(seconds(segs[0].begin), d.a_begin + 0.3);
    EXPECT_GE(seconds(segs[0].end), d.a_end - 0.3);
    EXPECT_LE(seconds(segs[1].begin), d.b_begin + 0.3);
    EXPECT_GE(seconds(segs[1].end), d.b_end - 0.3);
    EXPECT_LT(seconds(segs[0].end), (d.a_end + d.b_begin) / 2);
    EXPECT_GT(seconds(segs[1].begin), (d.a_end + d.b_begin) / 2);
}

TEST(Vad, SilenceAndNearSilenceHaveNoSpeech) {
    std::vector<float> silence(SAMPLE_RATE * 5, 0.0f);
    EXPECT_TRUE(detect_speech(silence).empty());
    std::mt19937 rng(1);
    std::normal_distribution<float> dither(0.0f, 3e-5f);
    for (float& s : silence)
        s = dither(rng);
    EXPECT_TRUE(detect_speech(silence).empty());
    EXPECT_TRUE(speech_chunks({}).empty());
}

TEST(Vad, SpeechWithPausesSplitsAtThePauseOnly) {
    quillet::testing::TempDir dir;
    Dictation d = two_sentences(dir);
    expect_two_sentences(detect_speech(d.audio), d);
    // Both fit one 30 s window, with the silence around and between them left out.
    auto chunks = speech_chunks(d.audio);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_LT(seconds(chunks[0].samples.size()), seconds(d.audio.size()) - 2.5);
}

TEST(Vad, SpeechOverLoudHumIsFoundAndHumAloneIsNot) {
    quillet::testing::TempDir dir;
    Dictation d = two_sentences(dir);
    float peak = 0;
    for (float s : d.audio)
        peak = std::max(peak, std::fabs(s));
    add_hum(d.audio, 0.25 * peak);  // hum about as loud as the voice
    expect_two_sentences(detect_speech(d.audio), d);

    std::vector<float> hum(SAMPLE_RATE * 6, 0.0f);
    add_hum(hum, 0.3);
    EXPECT_TRUE(detect_speech(hum).empty());
}

TEST(Vad, LongDictationIsCutIntoWindowsAtPauses) {
    quillet::testing::TempDir dir;
    auto s = speak(
        dir, "s",
        "The patient reports mild sensitivity on the lower left molar when drinking cold water");
    std::vector<float> audio;
    std::vector<std::pair<double, double>> spans;
    while (seconds(audio.size()) < 75) {
        append_silence(audio, 0.8);
        double b = seconds(audio.size());
        audio.insert(audio.end(), s.begin(), s.end());
        spans.push_back({b, seconds(audio.size())});
    }
    auto chunks = speech_chunks(audio);
    ASSERT_GE(chunks.size(), 3u);
    for (const auto& c : chunks) {
        EXPECT_LE(c.samples.size(), size_t(30 * SAMPLE_RATE));
        // A window starts and ends in a pause, never inside a sentence.
        for (auto [b, e] : spans) {
            EXPECT_FALSE(seconds(c.first_sample) > b + 0.3 && seconds(c.first_sample) < e - 0.3);
            EXPECT_FALSE(seconds(c.last_sample) > b + 0.3 && seconds(c.last_sample) < e - 0.3);
        }
    }
}

TEST(AudioDecoder, ContainersAndRatesBecome16kMono) {
    quillet::testing::TempDir dir;
    // Ten seconds of a 1 kHz tone, stereo at 44.1 kHz, in several containers.
    run("sox -n -r 44100 -c 2 -b 16 '" + (dir / "tone.wav").string() +
        "' synth 10 sine 1000 vol 0.5");
    run("sox '" + (dir / "tone.wav").string() + "' '" + (dir / "tone.ogg").string() + "'");
    run("sox '" + (dir / "tone.wav").string() + "' '" + (dir / "tone.flac").string() + "'");
    {
        // Ogg/Opus as the recorder writes it, through libsndfile.
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = SF_FORMAT_OGG | SF_FORMAT_OPUS;
        SNDFILE* f = sf_open((dir / "tone.opus.ogg").c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        std::vector<float> tone(48000 * 10);
        for (size_t n = 0; n < tone.size(); ++n)
            tone[n] = float(0.5 * std::sin(2 * M_PI * 1000.0 * n / 48000.0));
        sf_writef_float(f, tone.data(), sf_count_t(tone.size()));
        sf_close(f);
    }
    // A WAV under a misleading name: the content decides.
    std::filesystem::copy_file(dir / "tone.wav", dir / "misnamed.ogg");
    for (const char* name :
         {"tone.wav", "tone.ogg", "tone.flac", "tone.opus.ogg", "misnamed.ogg"}) {
        std::vector<float> a = decode_audio_file(dir / name);
        EXPECT_NEAR(seconds(a.size()), 10.0, 0.1) << name;
        // 1 kHz survives resampling: about 2000 rising zero crossings... per second, 1000.
        size_t rising = 0;
        for (size_t n = 1 + SAMPLE_RATE; n < a.size() - SAMPLE_RATE; ++n)
            rising += a[n - 1] < 0 && a[n] >= 0;
        EXPECT_NEAR(double(rising) / (seconds(a.size()) - 2.0), 1000.0, 10.0) << name;
    }
}

// What the phone companion uploads: WebM/Opus from Chrome (48 kHz) and MP4/AAC from Safari
// (44.1 kHz), each also under a name that says the other format.
TEST(AudioDecoder, BrowserRecordingsBecome16kMono) {
    quillet::testing::TempDir dir;
    struct Case {
        const char* name;
        testing::ContainerFormat format;
    };
    const Case cases[] = {
        {"chrome.webm", {"webm", "libopus", 48000}},
        {"safari.mp4", {"mp4", "aac", 44100}},
        {"webm-named.m4a", {"webm", "libopus", 48000}},
        {"mp4-named.webm", {"mp4", "aac", 44100}},
    };
    for (const auto& c : cases) {
        const int rate = c.format.sample_rate;
        std::vector<float> tone(size_t(rate) * 6);
        for (size_t n = 0; n < tone.size(); ++n)
            tone[n] = float(0.5 * std::sin(2 * M_PI * 440.0 * double(n) / rate));
        testing::write_container(dir / c.name, c.format, tone);

        std::vector<float> a = decode_audio_file(dir / c.name);
        // Encoder priming and padding add a few tens of milliseconds at most.
        EXPECT_NEAR(seconds(a.size()), 6.0, 0.1) << c.name;
        size_t rising = 0;
        double energy = 0;
        for (size_t n = 1 + SAMPLE_RATE; n < a.size() - SAMPLE_RATE; ++n) {
            rising += a[n - 1] < 0 && a[n] >= 0;
            energy += double(a[n]) * a[n];
        }
        const double middle = seconds(a.size()) - 2.0;
        EXPECT_NEAR(double(rising) / middle, 440.0, 5.0) << c.name;
        // The level survives: a 0.5 sine has a mean square of 0.125.
        EXPECT_NEAR(energy / (middle * SAMPLE_RATE), 0.125, 0.02) << c.name;
    }
}

TEST(AudioDecoder, UnreadableInputGivesAClearError) {
    quillet::testing::TempDir dir;
    dir.write("junk.ogg", std::string(5000, '\x17'));
    try {
        decode_audio_file(dir / "junk.ogg");
        FAIL();
    } catch (const AudioDecodeError& e) {
        EXPECT_NE(std::string(e.what()).find("junk.ogg could not be decoded"), std::string::npos)
            << e.what();
    }
    EXPECT_THROW(decode_audio_file(dir / "missing.wav"), AudioDecodeError);
}

}  // namespace
}  // namespace quillet::whisper
