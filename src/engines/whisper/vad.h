#pragma once
// The voice-activity filter: finds where someone speaks in a recording so that silence is
// never decoded and long dictations are cut at pauses, not mid-word.
//
// Detection is spectral: each frequency bin (200 Hz - 4 kHz) gets a noise floor (a low
// percentile of its power over the recording), and a 10 ms frame counts as speech when its
// bins rise well above their floors on average. Steady noise such as mains hum and its
// harmonics sits at its own floor and never counts, however loud.
//
// Threading: pure functions, reentrant.
#include <cstddef>
#include <vector>

namespace quillet::whisper {

struct VadOptions {
    double min_silence_s = 0.5;  // a pause shorter than this does not end a segment
    double min_speech_s = 0.1;   // shorter bursts (clicks) are dropped
    double speech_pad_s = 0.2;   // kept around each segment so word edges survive
    double max_chunk_s = 30.0;   // one decoder window
    double threshold_db = 8.0;   // mean rise of a frame's bins above their floors
};

struct SpeechSegment {
    size_t begin = 0, end = 0;  // sample indices, end exclusive
};

// The speech segments of 16 kHz mono audio, padded and merged across short pauses.
std::vector<SpeechSegment> detect_speech(const std::vector<float>& audio,
                                         const VadOptions& options = {});

struct SpeechChunk {
    std::vector<float> samples;  // the segments' audio, concatenated, at most max_chunk_s
    size_t first_sample = 0, last_sample = 0;  // span in the original recording
};

// Segments merged in order into chunks of at most max_chunk_s; a segment longer than that
// is cut at its quietest frame in the last third of the window.
std::vector<SpeechChunk> speech_chunks(const std::vector<float>& audio,
                                       const VadOptions& options = {});

}  // namespace quillet::whisper
