#pragma once
// The synthesised cue sounds: short sine tones with a linear fade over their last fifth,
// 16-bit mono at 44100 Hz. Used where the system has no cue sounds of its own (Windows,
// Linux). Pure functions; safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::cue_tones {

inline constexpr int TONE_RATE = 44100;
inline constexpr double DEFAULT_VOLUME = 0.22;

struct Tone {
    double freq_hz;
    int duration_ms;
};

// The samples of one tone: n = 44100 * duration_ms / 1000 (truncated); full level until
// n * 0.8 (truncated), then a linear fade towards silence.
std::vector<std::int16_t> make_tone(double freq_hz, int duration_ms,
                                    double volume = DEFAULT_VOLUME);

// The tones of a cue in playing order; empty for a name that is not a cue.
const std::vector<Tone>& tones_for(std::string_view cue);

// Each tone of a cue as a whole WAV file image (for players that take WAV files).
std::vector<std::string> wav_images_for(std::string_view cue);

// All of a cue's tones back to back as one sample sequence (for stream players).
std::vector<std::int16_t> samples_for(std::string_view cue);

}  // namespace quillet::cue_tones
