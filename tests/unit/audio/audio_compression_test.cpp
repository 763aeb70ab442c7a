#include "core/audio/audio_compression.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "core/audio/wav.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

// A WAV with any header values; the data is `frames` frames of a 440 Hz tone.
std::string make_wav(int channels, int bits, int rate, int frames) {
    std::string out = "RIFF";
    auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    int width = bits / 8;
    std::uint32_t data = static_cast<std::uint32_t>(frames * channels * width);
    u32(36 + data);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate * channels * width));
    u16(static_cast<std::uint16_t>(channels * width));
    u16(static_cast<std::uint16_t>(bits));
    out += "data";
    u32(data);
    for (int i = 0; i < frames * channels; ++i) {
        double v = 0.3 * std::sin(2 * std::numbers::pi * 440 * (i / channels) / rate);
        if (width == 2) {
            u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 32767)));
        } else {
            out.push_back(static_cast<char>(128 + static_cast<int>(v * 127)));
        }
    }
    return out;
}

TEST(AudioCompression, MonoSixteenKilohertzBecomesOggOpusWithTheRightHead) {
    std::string wav = make_wav(1, 16, 16000, 32000);
    std::string ogg = wav_bytes_to_ogg_opus(wav);
    ASSERT_GT(ogg.size(), 47u);
    EXPECT_EQ(ogg.substr(0, 4), "OggS");
    // The first page carries the OpusHead packet right after a one-segment page header.
    ASSERT_EQ(ogg.substr(28, 8), "OpusHead");
    EXPECT_EQ(static_cast<unsigned char>(ogg[37]), 1) << "channel count";
    std::uint32_t input_rate;
    std::memcpy(&input_rate, ogg.data() + 40, 4);
    EXPECT_EQ(input_rate, 16000u);
    EXPECT_LT(ogg.size(), wav.size() / 5) << "Opus should shrink speech-band audio a lot";

    // It decodes back to two seconds of audible sound.
    testing::TempDir dir;
    dir.write("out.ogg", ogg);
    SF_INFO info{};
    SNDFILE* sf = sf_open((dir / "out.ogg").c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    std::vector<float> decoded(static_cast<std::size_t>(info.frames));
    sf_readf_float(sf, decoded.data(), info.frames);
    sf_close(sf);
    EXPECT_EQ(info.channels, 1);
    EXPECT_NEAR(static_cast<double>(info.frames) / info.samplerate, 2.0, 0.05);
    double energy = 0;
    for (float s : decoded)
        energy += double(s) * s;
    EXPECT_NEAR(std::sqrt(energy / decoded.size()), 0.3 / std::sqrt(2.0), 0.05);
}

TEST(AudioCompression, RejectsAnythingButMonoSixteenBitSixteenKilohertzInOrder) {
    struct Case {
        std::string wav;
        std::string message;
    } cases[] = {
        {make_wav(1, 16, 44100, 4410), "Expected 16 kHz sample rate, got 44100 Hz"},
        {make_wav(2, 16, 16000, 1600), "Expected mono audio, got 2 channels"},
        {make_wav(1, 8, 16000, 1600), "Expected 16-bit samples, got 8-bit"},
        // Several faults: the channel count is reported first, then the width.
        {make_wav(2, 8, 44100, 441), "Expected mono audio, got 2 channels"},
        {make_wav(1, 8, 44100, 441), "Expected 16-bit samples, got 8-bit"},
    };
    for (const auto& c : cases) {
        try {
            wav_bytes_to_ogg_opus(c.wav);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const AudioFormatError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_THROW(wav_bytes_to_ogg_opus("not a wav file at all"), AudioFormatError);
    EXPECT_THROW(wav_bytes_to_ogg_opus(""), AudioFormatError);
}

TEST(AudioCompression, AFormatTheLibraryCannotWriteIsEncoderUnavailable) {
    EXPECT_TRUE(audio_compression_detail::can_encode(SF_FORMAT_OGG | SF_FORMAT_OPUS));
    // Ogg with a codec libsndfile cannot put in it stands for a build without Opus.
    const int missing = SF_FORMAT_OGG | SF_FORMAT_ALAC_16;
    EXPECT_FALSE(audio_compression_detail::can_encode(missing));
    std::string wav = make_wav(1, 16, 16000, 1600);
    EXPECT_THROW(audio_compression_detail::encode_pcm16(wav, missing), EncoderUnavailableError);
}

TEST(AudioCompression, EmptyAudioStillGivesAValidStream) {
    std::string ogg = wav_bytes_to_ogg_opus(make_wav(1, 16, 16000, 0));
    EXPECT_EQ(ogg.substr(0, 4), "OggS");
}

}  // namespace
}  // namespace quillet
