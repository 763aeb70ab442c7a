#include "core/audio/pcm_convert.h"
#include "core/util/error.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(PcmConvert, ResampledLengthRoundsHalvesToEven) {
    struct Case {
        std::size_t n;
        int from, to;
        std::size_t m;
    } cases[] = {
        {48000, 48000, 16000, 16000},
        {44100, 44100, 16000, 16000},
        {10000, 44100, 16000, 3628},
        {5, 2, 1, 2},  // 2.5 -> 2
        {7, 2, 1, 4},  // 3.5 -> 4
        {1, 48000, 16000, 0},
        {2, 48000, 16000, 1},
        {288000000, 48000, 16000, 96000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pcm_convert::resampled_length(c.n, c.from, c.to), c.m)
            << c.n << " " << c.from << "->" << c.to;
    }
}

TEST(PcmConvert, ToPcm16TruncatesTowardZeroAndSaturates) {
    struct Case {
        float in;
        std::int16_t out;
    } cases[] = {
        {1.0f, 32767},
        {-1.0f, -32767},
        {0.5f, 16383},
        {-0.5f, -16383},
        {2.0f, 32767},
        {-2.0f, -32768},
        {0.0f, 0},
        {1.0f / 32767.0f * 2.9f, 2},
        {std::numeric_limits<float>::infinity(), 32767},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pcm_convert::to_pcm16(c.in), c.out) << c.in;
}

std::vector<float> resample(const std::vector<float>& in, int from, int to) {
    std::vector<float> out(pcm_convert::output_length(in.size(), from, to));
    pcm_convert::resample(in, from, to, [&](std::size_t k, float s) { out.at(k) = s; });
    return out;
}

TEST(PcmConvert, InterpolatesAtEvenlySpacedPositionsIncludingBothEnds) {
    // 7 samples at 3 Hz -> round(7 * 2 / 3) = 5 samples at positions 0, 1.5, 3, 4.5, 6.
    std::vector<float> in{0, 10, 20, 30, 40, 50, 60};
    EXPECT_EQ(resample(in, 3, 2), (std::vector<float>{0, 15, 30, 45, 60}));
    // m = 1: the single position is the first sample.
    EXPECT_EQ(resample({0.25f, 0.75f}, 48000, 16000), (std::vector<float>{0.25f}));
    // Upsampling works the same way.
    EXPECT_EQ(resample({0.0f, 1.0f}, 1, 2),
              (std::vector<float>{0.0f, 1.0f / 3.0f, 2.0f / 3.0f, 1.0f}));
    // Equal or unknown native rate: unchanged.
    EXPECT_EQ(resample(in, 16000, 16000), in);
    EXPECT_EQ(resample(in, 0, 16000), in);
    EXPECT_TRUE(resample({}, 48000, 16000).empty());
}

// A rate that is not positive used to be taken as unsigned: -1 Hz asked for 4294967295
// samples a second, 0 Hz gave a header-only WAV.
TEST(PcmConvert, RatesThatAreNotPositiveAreRefused) {
    const std::vector<float> in{0.1f, 0.2f, 0.3f, 0.4f};
    for (int bad : {0, -1, std::numeric_limits<int>::min()}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(pcm_convert::resampled_length(in.size(), 48000, bad), Error);
        EXPECT_THROW(pcm_convert::resampled_length(in.size(), bad, 16000), Error);
        EXPECT_THROW(pcm_convert::to_wav(in, 48000, bad), Error);
        // Even when no resampling would happen.
        EXPECT_THROW(pcm_convert::to_wav(in, bad, bad), Error);
    }
    EXPECT_EQ(pcm_convert::to_wav(in, 0, 16000).size(), wav::HEADER_SIZE + 2 * in.size());
}

}  // namespace
}  // namespace quillet
