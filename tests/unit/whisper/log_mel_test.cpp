// The front end against values derived by hand from the definitions, not from the code.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engines/whisper/log_mel.h"

namespace quillet::whisper {
namespace {

TEST(MelFilters, FirstFilterMatchesHandComputedValues) {
    // 80 bands up to 8 kHz: the Slaney scale is linear (200/3 Hz per mel) below 1 kHz and
    // its top is 15 + ln(8) * 27 / ln(6.4) mel, so the first edges are multiples of
    // top / 81 * 200/3 Hz. Bin 1 (40 Hz) lies on the falling side of filter 0.
    const long double top = 15.0L + std::log(8.0L) * 27.0L / std::log(6.4L);
    const long double step = top / 81.0L * 200.0L / 3.0L;  // about 37.24 Hz
    auto f = mel_filters(80);
    ASSERT_EQ(f.size(), 80u * 201u);
    const long double want = (2 * step - 40.0L) / step * (2.0L / (2 * step));
    EXPECT_NEAR(f[1], static_cast<double>(want), 1e-7);
    EXPECT_NEAR(f[1], 0.024863, 2e-6);  // the value in Whisper's published filter table
    EXPECT_EQ(f[0], 0.0f);              // DC lies on the lower edge
    EXPECT_EQ(f[2], 0.0f);              // 80 Hz is past the upper edge
    // Filter 1 peaks at 2 * step Hz: bin 2 (80 Hz) is just past its peak.
    const long double want2 = (3 * step - 80.0L) / step * (2.0L / (2 * step));
    EXPECT_NEAR(f[201 + 2], static_cast<double>(want2), 1e-7);
}

TEST(MelFilters, EachBandHasUnitAreaAndBandsAreOrdered) {
    for (size_t n_mels : {80u, 128u}) {
        auto f = mel_filters(n_mels);
        size_t prev_peak = 0, wide = 0;
        for (size_t m = 0; m < n_mels; ++m) {
            double area = 0;
            size_t peak = 0, nonzero = 0;
            for (size_t k = 0; k < 201; ++k) {
                area += f[m * 201 + k] * 40.0;  // bins are 40 Hz apart
                nonzero += f[m * 201 + k] > 0;
                if (f[m * 201 + k] > f[m * 201 + peak])
                    peak = k;
            }
            // Slaney normalisation: unit area in Hz. Sampling a triangle every 40 Hz only
            // approximates its area, closely once it spans five bins or more.
            if (nonzero >= 5) {
                ++wide;
                EXPECT_NEAR(area, 1.0, 0.05) << n_mels << "/" << m;
            }
            EXPECT_GE(peak, prev_peak);
            prev_peak = peak;
        }
        EXPECT_GE(wide, 30u);
    }
}

TEST(LogMel, PureToneSpectrumAndFeatures) {
    // A 1 kHz sine of amplitude A completes exactly 25 cycles in a 400-sample frame, so a
    // periodic Hann window puts |X| = 100 A in bin 25 and 50 A in bins 24 and 26, and
    // (numerically) nothing elsewhere.
    const double A = 0.5;
    std::vector<float> tone(WINDOW_SAMPLES);
    for (size_t n = 0; n < tone.size(); ++n)
        tone[n] = float(A * std::sin(2 * M_PI * 1000.0 * n / 16000.0));
    LogMel mel(80);
    nn::Tensor power = mel.power_spectrogram(tone.data(), tone.size(), WINDOW_FRAMES);
    ASSERT_EQ(power.shape, (std::vector<size_t>{3000, 201}));
    const float* row = power.row(1500);
    EXPECT_NEAR(row[25], 10000 * A * A, 1e-2 * 10000 * A * A);
    EXPECT_NEAR(row[24], 2500 * A * A, 1e-2 * 2500 * A * A);
    EXPECT_NEAR(row[26], 2500 * A * A, 1e-2 * 2500 * A * A);
    EXPECT_LT(row[10] + row[40] + row[100], 1e-3);

    nn::Tensor feats = mel.compute(tone.data(), tone.size());
    ASSERT_EQ(feats.shape, (std::vector<size_t>{3000, 80}));
    // Expected features: mel energies from the three bins, log10, floored 8 below the
    // maximum, then (x + 4) / 4.
    auto filters = mel_filters(80);
    std::vector<double> logmel(80);
    double top = -1e9;
    for (size_t m = 0; m < 80; ++m) {
        double e = filters[m * 201 + 24] * 2500 * A * A + filters[m * 201 + 25] * 10000 * A * A +
                   filters[m * 201 + 26] * 2500 * A * A;
        logmel[m] = std::log10(std::max(e, 1e-10));
        top = std::max(top, logmel[m]);
    }
    for (size_t m = 0; m < 80; ++m) {
        double want = (std::max(logmel[m], top - 8.0) + 4.0) / 4.0;
        EXPECT_NEAR(feats.row(1500)[m], want, 2e-3) << m;
    }
}

TEST(LogMel, ShortAudioIsZeroPaddedToTheWindow) {
    std::vector<float> tone(16000);
    for (size_t n = 0; n < tone.size(); ++n)
        tone[n] = float(0.3 * std::sin(2 * M_PI * 440.0 * n / 16000.0));
    LogMel mel(128);
    nn::Tensor feats = mel.compute(tone.data(), tone.size());
    ASSERT_EQ(feats.shape, (std::vector<size_t>{3000, 128}));
    // After the audio, every value sits at the floor: (max - 8 + 4) / 4.
    float mx = *std::max_element(feats.data.begin(), feats.data.end());
    for (size_t m = 0; m < 128; ++m)
        EXPECT_NEAR(feats.row(2000)[m], mx - 2.0f, 1e-5);
}

}  // namespace
}  // namespace quillet::whisper
