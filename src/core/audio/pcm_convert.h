#pragma once
// Turning a capture (float32 at the device's rate) into the WAV the rest of the program
// takes: linear-interpolation resampling onto evenly spaced positions from the first to
// the last input sample, then 16-bit samples by x32767 and truncation toward zero,
// saturated at the 16-bit range. No anti-alias filter (speech recognisers do not mind and
// the stop stays cheap). Pure functions; safe from any thread.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/audio/wav.h"
#include "core/util/error.h"

namespace quillet::pcm_convert {

// n x to / from, rounded to the nearest integer with halves to even. Both rates must be
// positive (quillet::Error otherwise: a rate taken as unsigned asks for gigabytes).
std::size_t resampled_length(std::size_t n, int from_rate, int to_rate);

// sample x 32767, truncated toward zero; outside -1 .. +1 it saturates, NaN becomes 0.
inline std::int16_t to_pcm16(float sample) {
    if (std::isnan(sample))
        return 0;
    double v = std::trunc(static_cast<double>(sample) * 32767.0);
    if (v > 32767.0)
        return 32767;
    if (v < -32768.0)
        return -32768;
    return static_cast<std::int16_t>(v);
}

// Linear interpolation of `in` at position `pos` (0 <= pos <= size - 1), in double
// precision, stored as float32.
template <class Samples>
float interpolate(const Samples& in, double pos) {
    const std::size_t n = in.size();
    auto i = static_cast<std::size_t>(pos);
    if (i + 1 >= n)
        return in[n - 1];
    double frac = pos - static_cast<double>(i);
    double a = in[i];
    double b = in[i + 1];
    return static_cast<float>(a + (b - a) * frac);
}

// Calls out(k, sample) for each output sample of `in` (rate `from_rate`) at `to_rate`;
// from_rate 0 (unknown) or equal rates pass the samples through unchanged.
template <class Samples, class Out>
void resample(const Samples& in, int from_rate, int to_rate, Out&& out) {
    const std::size_t n = in.size();
    if (n == 0)
        return;
    if (from_rate <= 0 || from_rate == to_rate) {
        for (std::size_t k = 0; k < n; ++k)
            out(k, static_cast<float>(in[k]));
        return;
    }
    const std::size_t m = resampled_length(n, from_rate, to_rate);
    if (m == 0)
        return;
    if (m == 1) {
        out(0, static_cast<float>(in[0]));
        return;
    }
    const double step = static_cast<double>(n - 1) / static_cast<double>(m - 1);
    for (std::size_t k = 0; k + 1 < m; ++k)
        out(k, interpolate(in, static_cast<double>(k) * step));
    // The last position is the last input sample exactly, whatever the rounding of step.
    out(m - 1, static_cast<float>(in[n - 1]));
}

// The number of samples resample() produces.
inline std::size_t output_length(std::size_t n, int from_rate, int to_rate) {
    if (n == 0)
        return 0;
    if (from_rate <= 0 || from_rate == to_rate)
        return n;
    return resampled_length(n, from_rate, to_rate);
}

// The whole WAV (mono, 16-bit, `to_rate`) for a capture; the header only when the capture
// resamples to nothing. A `to_rate` that is not positive is a quillet::Error.
template <class Samples>
std::string to_wav(const Samples& in, int from_rate, int to_rate) {
    if (to_rate <= 0)
        throw Error("cannot write a WAV at " + std::to_string(to_rate) + " Hz");
    const std::size_t m = output_length(in.size(), from_rate, to_rate);
    std::string bytes;
    bytes.reserve(wav::HEADER_SIZE + 2 * m);
    wav::append_header(bytes, to_rate, static_cast<std::uint32_t>(2 * m));
    bytes.resize(wav::HEADER_SIZE + 2 * m);
    char* data = bytes.data() + wav::HEADER_SIZE;
    resample(in, from_rate, to_rate, [data](std::size_t k, float s) {
        auto v = static_cast<std::uint16_t>(to_pcm16(s));
        data[2 * k] = static_cast<char>(v & 0xFF);
        data[2 * k + 1] = static_cast<char>(v >> 8);
    });
    return bytes;
}

}  // namespace quillet::pcm_convert
