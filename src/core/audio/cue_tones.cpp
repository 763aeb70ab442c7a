/*
 * Synthesises the cues from a small table of frequencies and durations. tones_for picks the tones,
 * make_tone renders each one, and the result is either wrapped tone by tone as WAV images or
 * joined into one sample run. An unknown cue yields an empty result.
 */
#include "core/audio/cue_tones.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/audio/wav.h"

namespace quillet::cue_tones {

std::vector<std::int16_t> make_tone(double freq_hz, int duration_ms, double volume) {
    // A 120 ms tone gives 5292 samples, with the fade starting at 4233.
    const auto n =
        static_cast<std::int64_t>(TONE_RATE * static_cast<std::int64_t>(duration_ms) / 1000.0);
    const auto fade_start = static_cast<std::int64_t>(static_cast<double>(n) * 0.8);
    std::vector<std::int16_t> out;
    out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
    for (std::int64_t i = 0; i < n; ++i) {
        double env = 1.0;
        if (i >= fade_start) {
            // The divisor is at least 1 here because i lies between fade_start and n. The last
            // sample keeps a trace of level, 1/1059 for a 120 ms tone.
            env = 1.0 - static_cast<double>(i - fade_start) / static_cast<double>(n - fade_start);
        }
        double v = volume * env * 32767.0 *
                   std::sin(2.0 * std::numbers::pi * freq_hz * static_cast<double>(i) / TONE_RATE);
        // Clamping before the cast matters for a volume above 1, whose peaks would not fit 16
        // bits.
        v = std::clamp(std::trunc(v), -32768.0, 32767.0);
        out.push_back(static_cast<std::int16_t>(v));
    }
    return out;
}

// The lists are static, so the returned reference stays valid after the call.
const std::vector<Tone>& tones_for(std::string_view cue) {
    static const std::vector<Tone> start{{1200, 120}};
    static const std::vector<Tone> stop{{700, 180}};
    static const std::vector<Tone> lock{{1200, 90}, {1600, 90}};
    static const std::vector<Tone> error{{350, 220}};
    static const std::vector<Tone> none;
    if (cue == "start")
        return start;
    if (cue == "stop")
        return stop;
    if (cue == "lock")
        return lock;
    if (cue == "error")
        return error;
    return none;
}

std::vector<std::string> wav_images_for(std::string_view cue) {
    std::vector<std::string> out;
    for (const Tone& t : tones_for(cue)) {
        out.push_back(wav::build_pcm16(make_tone(t.freq_hz, t.duration_ms), TONE_RATE));
    }
    return out;
}

std::vector<std::int16_t> samples_for(std::string_view cue) {
    std::vector<std::int16_t> out;
    for (const Tone& t : tones_for(cue)) {
        auto s = make_tone(t.freq_hz, t.duration_ms);
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

}  // namespace quillet::cue_tones
