#pragma once
// Whisper's front end: the log-mel spectrogram computed exactly as the published models
// were trained on it (16 kHz, 400-point periodic Hann window, hop 160, centred STFT with
// reflection padding, power spectrum, Slaney-scale mel filters with Slaney area
// normalisation, log10 clamped at 1e-10, floored 8 below the maximum, then (x + 4) / 4).
//
// Threading: a LogMel is immutable after construction; compute() may run on many threads.
#include <cstddef>
#include <memory>
#include <vector>

#include "engines/nn/tensor.h"

namespace quillet::whisper {

inline constexpr size_t N_FFT = 400;
inline constexpr size_t HOP_LENGTH = 160;
inline constexpr size_t N_FREQ = N_FFT / 2 + 1;
inline constexpr size_t WINDOW_SAMPLES = 480000;  // 30 s at 16 kHz
inline constexpr size_t WINDOW_FRAMES = WINDOW_SAMPLES / HOP_LENGTH;

// The mel filter bank [n_mels, N_FREQ] (row-major), computed from the Slaney formulas.
std::vector<float> mel_filters(size_t n_mels, double sample_rate = 16000.0);

class LogMel {
  public:
    explicit LogMel(size_t n_mels);
    ~LogMel();
    LogMel(const LogMel&) = delete;
    LogMel& operator=(const LogMel&) = delete;

    size_t n_mels() const { return n_mels_; }
    // The power spectrogram [frames, N_FREQ] of `n` samples after zero padding to
    // frames * HOP_LENGTH samples (the last centred frame is dropped, as Whisper does).
    nn::Tensor power_spectrogram(const float* samples, size_t n, size_t frames) const;
    // The normalised log-mel features [frames, n_mels], time-major.
    nn::Tensor compute(const float* samples, size_t n, size_t frames = WINDOW_FRAMES) const;

  private:
    size_t n_mels_;
    std::vector<float> filters_;
    std::vector<float> window_;
    struct Plan;
    std::unique_ptr<Plan> plan_;
};

}  // namespace quillet::whisper
