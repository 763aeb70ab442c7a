/*
 * Turns raw samples into normalised log-mel features by windowing overlapping frames, taking an
 * FFT of each, applying the mel filters and compressing with a logarithm. The constructor prepares
 * the filters, the window and one FFTW plan, which compute() and power_spectrogram() then only
 * read. Creating and destroying plans goes through one process-wide mutex, while transforms run
 * without it on per-thread buffers.
 */
#include "engines/whisper/log_mel.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "engines/nn/ops.h"
#include "engines/nn/threads.h"

namespace quillet::whisper {
namespace {

// FFTW's planner is not thread-safe; executing a finished plan is.
std::mutex& planner_mutex() {
    static std::mutex mu;
    return mu;
}

// The Slaney mel scale: linear below 1 kHz, logarithmic above.
double hz_to_mel(double hz) {
    const double f_sp = 200.0 / 3.0, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp;
    const double logstep = std::log(6.4) / 27.0;
    return hz < min_log_hz ? hz / f_sp : min_log_mel + std::log(hz / min_log_hz) / logstep;
}

// Inverse of hz_to_mel(); the constants of both must change together. The two branches meet at mel
// 15 = 1000 Hz, and 27 steps higher, mel 42, gives 1000 * 6.4 = 6400 Hz.
double mel_to_hz(double mel) {
    const double f_sp = 200.0 / 3.0, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp;
    const double logstep = std::log(6.4) / 27.0;
    return mel < min_log_mel ? mel * f_sp : min_log_hz * std::exp(logstep * (mel - min_log_mel));
}

}  // namespace

std::vector<float> mel_filters(size_t n_mels, double sample_rate) {
    // n_mels + 2 edges equally spaced in mel from 0 Hz to Nyquist; filter m rises from edge
    // m to m+1 and falls to m+2, scaled to unit area (2 / bandwidth in Hz).
    std::vector<double> edges(n_mels + 2);
    const double top = hz_to_mel(sample_rate / 2.0);
    for (size_t i = 0; i < edges.size(); ++i) {
        edges[i] = mel_to_hz(top * static_cast<double>(i) / static_cast<double>(n_mels + 1));
    }
    std::vector<float> out(n_mels * N_FREQ, 0.0f);
    for (size_t m = 0; m < n_mels; ++m) {
        const double lo = edges[m], mid = edges[m + 1], hi = edges[m + 2];
        const double norm = 2.0 / (hi - lo);
        for (size_t k = 0; k < N_FREQ; ++k) {
            // Centre frequency of bin k: at 16 kHz the bins lie 40 Hz apart and k = 200 falls on
            // 8000 Hz.
            const double f = sample_rate / 2.0 * static_cast<double>(k) / (N_FREQ - 1);
            const double rise = (f - lo) / (mid - lo), fall = (hi - f) / (hi - mid);
            // Outside the triangle one of the slopes is negative, so the clamp leaves those bins
            // at zero.
            out[m * N_FREQ + k] = static_cast<float>(std::max(0.0, std::min(rise, fall)) * norm);
        }
    }
    return out;
}

struct LogMel::Plan {
    fftwf_plan plan = nullptr;
};

LogMel::LogMel(size_t n_mels)
    : n_mels_(n_mels), filters_(mel_filters(n_mels)), window_(N_FFT), plan_(new Plan) {
    for (size_t i = 0; i < N_FFT; ++i) {
        // Dividing by N_FFT rather than N_FFT - 1 makes the window periodic: entry 0 is 0 and
        // entry 200 is 1.
        window_[i] = static_cast<float>(
            0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(N_FFT)));
    }
    std::lock_guard<std::mutex> lock(planner_mutex());
    float* in = fftwf_alloc_real(N_FFT);
    fftwf_complex* out = fftwf_alloc_complex(N_FREQ);
    // The planning buffers can be freed at once because each transform passes its own arrays.
    // FFTW_UNALIGNED is what permits those arrays to be ordinary vectors.
    plan_->plan =
        fftwf_plan_dft_r2c_1d(static_cast<int>(N_FFT), in, out, FFTW_ESTIMATE | FFTW_UNALIGNED);
    fftwf_free(in);
    fftwf_free(out);
    if (!plan_->plan)
        throw std::runtime_error("FFTW could not plan the spectrogram");
}

LogMel::~LogMel() {
    std::lock_guard<std::mutex> lock(planner_mutex());
    if (plan_->plan)
        fftwf_destroy_plan(plan_->plan);
}

nn::Tensor LogMel::power_spectrogram(const float* samples, size_t n, size_t frames) const {
    const size_t total = frames * HOP_LENGTH, pad = N_FFT / 2;
    // With a hop of 160 this catches frames = 0, where there is nothing to reflect.
    if (total < 2)
        throw std::invalid_argument("spectrogram: too few frames");
    // Zero-pad (or cut) to the window, then reflect N_FFT/2 samples at both ends.
    std::vector<float> padded(total + 2 * pad, 0.0f);
    std::copy(samples, samples + std::min(n, total), padded.begin() + static_cast<long>(pad));
    for (size_t j = 0; j < pad; ++j) {
        // The edge sample itself is not repeated: with pad = 200, index 199 copies 201, and the
        // first slot past the end copies the last sample but one.
        padded[pad - 1 - j] = padded[pad + 1 + j];
        padded[pad + total + j] = padded[pad + total - 2 - j];
    }
    nn::Tensor power({frames, N_FREQ});
    nn::parallel_for(frames, 256, [&](size_t b, size_t e) {
        std::vector<float> buf(N_FFT);
        std::vector<fftwf_complex> spectrum(N_FREQ);
        for (size_t t = b; t < e; ++t) {
            // Because of the padding in front, frame t is centred on sample t * HOP_LENGTH.
            const float* src = &padded[t * HOP_LENGTH];
            for (size_t i = 0; i < N_FFT; ++i)
                buf[i] = src[i] * window_[i];
            fftwf_execute_dft_r2c(plan_->plan, buf.data(), spectrum.data());
            float* row = power.row(t);
            for (size_t k = 0; k < N_FREQ; ++k) {
                row[k] = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
            }
        }
    });
    return power;
}

nn::Tensor LogMel::compute(const float* samples, size_t n, size_t frames) const {
    nn::Tensor power = power_spectrogram(samples, n, frames);
    nn::Tensor mel({frames, n_mels_});
    nn::gemm_nt(frames, n_mels_, N_FREQ, 1.0f, power.ptr(), N_FREQ, filters_.data(), N_FREQ, 0.0f,
                mel.ptr(), n_mels_);
    // The maximum spans the whole window, so the floor needs a second pass. With top = 1, values
    // are raised to at least -7 and the results lie between -0.75 and 1.25.
    float top = -INFINITY;
    for (float& v : mel.data) {
        v = std::log10(std::max(v, 1e-10f));
        top = std::max(top, v);
    }
    for (float& v : mel.data)
        v = (std::max(v, top - 8.0f) + 4.0f) / 4.0f;
    return mel;
}

}  // namespace quillet::whisper
