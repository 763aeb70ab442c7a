/*
 * Scores each frame by how far its frequency bins stand above their own noise floor, groups
 * high-scoring frames into speech segments and packs the segments' samples into chunks for the
 * decoder. detect_speech() works in frame numbers until pauses are bridged, then converts to
 * padded sample ranges. speech_chunks() starts from those ranges, cuts the ones that are too long
 * at a quiet frame, and concatenates neighbours while they fit.
 */
#include "engines/whisper/vad.h"

#include <algorithm>
#include <cmath>

#include "engines/whisper/audio_decoder.h"
#include "engines/whisper/log_mel.h"

namespace quillet::whisper {
namespace {

// Bins are 40 Hz apart. Both ends are included, which gives 96 bins.
constexpr size_t LOW_BIN = 5;     // 200 Hz: below is hum and rumble
constexpr size_t HIGH_BIN = 100;  // 4 kHz
// The floor never drops below the power of white noise at about -70 dBFS, so digital
// silence and a near-silent microphone count as silence.
constexpr float ABSOLUTE_FLOOR = 1.5e-5f;
constexpr double FLOOR_PERCENTILE = 0.2;

// Both vectors have one entry per frame, or are empty when the audio is shorter than three frames.
struct FrameAnalysis {
    std::vector<float> score;   // mean rise above the floor, dB
    std::vector<float> energy;  // band power, for choosing cut points
};

FrameAnalysis analyse(const std::vector<float>& audio) {
    FrameAnalysis a;
    const size_t frames = audio.size() / HOP_LENGTH;
    if (frames < 3)
        return a;
    LogMel stft(80);
    nn::Tensor power = stft.power_spectrogram(audio.data(), audio.size(), frames);
    const size_t bins = HIGH_BIN - LOW_BIN + 1;
    std::vector<float> floor(bins);
    std::vector<float> column(frames);
    for (size_t b = 0; b < bins; ++b) {
        for (size_t t = 0; t < frames; ++t)
            column[t] = power.row(t)[LOW_BIN + b];
        // With 100 frames the index is 0.2 * 99 = 19.8, cut to 19: the 20th lowest power of this
        // bin.
        auto nth = column.begin() + static_cast<long>(FLOOR_PERCENTILE * (frames - 1));
        // This reorders column, which is harmless because it is refilled for each bin.
        std::nth_element(column.begin(), nth, column.end());
        floor[b] = std::max(*nth, ABSOLUTE_FLOOR);
    }
    std::vector<float> raw(frames);
    a.energy.resize(frames);
    for (size_t t = 0; t < frames; ++t) {
        const float* row = power.row(t);
        double rise = 0.0, energy = 0.0;
        for (size_t b = 0; b < bins; ++b) {
            float p = row[LOW_BIN + b];
            energy += p;
            // Bins under their floor add nothing instead of a negative amount, so they cannot
            // cancel speech elsewhere. If 48 of the 96 bins carry 100 times their floor (20 dB)
            // and the rest stay low, the frame scores 10 dB.
            if (p > floor[b])
                rise += 10.0 * std::log10(p / floor[b]);
        }
        raw[t] = static_cast<float>(rise / static_cast<double>(bins));
        a.energy[t] = static_cast<float>(energy);
    }
    // Three-frame smoothing evens out the periodogram's frame-to-frame scatter.
    a.score.resize(frames);
    for (size_t t = 0; t < frames; ++t) {
        float s = raw[t], n = 1;
        if (t > 0)
            s += raw[t - 1], ++n;
        if (t + 1 < frames)
            s += raw[t + 1], ++n;
        a.score[t] = s / n;
    }
    return a;
}

// At 10 ms a frame, 0.5 s is 50 frames.
size_t frames_of(double seconds) {
    return static_cast<size_t>(std::lround(seconds * SAMPLE_RATE / HOP_LENGTH));
}

}  // namespace

std::vector<SpeechSegment> detect_speech(const std::vector<float>& audio, const VadOptions& o) {
    FrameAnalysis a = analyse(audio);
    std::vector<SpeechSegment> runs;  // in frames
    const size_t frames = a.score.size();
    for (size_t t = 0; t < frames;) {
        if (a.score[t] < o.threshold_db) {
            ++t;
            continue;
        }
        size_t start = t;
        while (t < frames && a.score[t] >= o.threshold_db)
            ++t;
        // Pauses are bridged before short runs are dropped, so close bursts can add up to a
        // segment that lasts long enough. By default a gap of 49 frames is bridged and one of 50
        // starts a new run.
        if (!runs.empty() && start - runs.back().end < frames_of(o.min_silence_s)) {
            runs.back().end = t;
        } else {
            runs.push_back({start, t});
        }
    }
    std::vector<SpeechSegment> out;
    const size_t pad = frames_of(o.speech_pad_s) * HOP_LENGTH;
    for (const auto& r : runs) {
        if (r.end - r.begin < frames_of(o.min_speech_s))
            continue;
        SpeechSegment s;
        // The comparison comes first because the subtraction is unsigned and would wrap near the
        // start of the recording.
        s.begin = r.begin * HOP_LENGTH > pad ? r.begin * HOP_LENGTH - pad : 0;
        s.end = std::min(audio.size(), r.end * HOP_LENGTH + pad);
        // Padding can make neighbours overlap when speech_pad_s is large against min_silence_s;
        // joining them keeps samples from being decoded twice.
        if (!out.empty() && s.begin <= out.back().end) {
            out.back().end = std::max(out.back().end, s.end);
        } else {
            out.push_back(s);
        }
    }
    return out;
}

std::vector<SpeechChunk> speech_chunks(const std::vector<float>& audio, const VadOptions& o) {
    const size_t max_len = static_cast<size_t>(o.max_chunk_s * SAMPLE_RATE);
    std::vector<SpeechSegment> pieces;
    FrameAnalysis energy_source;
    for (SpeechSegment s : detect_speech(audio, o)) {
        while (s.end - s.begin > max_len) {
            // Cut where the speaker is quietest in the last third of a full window.
            if (energy_source.energy.empty())
                energy_source = analyse(audio);
            const auto& e = energy_source.energy;
            // For a segment starting at sample 0 and a 30 s limit, the search covers frames 2000
            // to 2999.
            size_t lo = (s.begin + max_len * 2 / 3) / HOP_LENGTH;
            size_t hi = std::min(e.size(), (s.begin + max_len) / HOP_LENGTH);
            // hi doubles as "nothing found yet" and remains the cut if the range is empty. On
            // equal energy the earlier frame wins.
            size_t cut = hi;
            for (size_t t = lo; t < hi; ++t) {
                if (cut == hi || e[t] < e[cut])
                    cut = t;
            }
            // The lower bound moves the cut at least one sample forward so the loop ends; the
            // upper bound keeps the piece within max_len.
            size_t cut_sample =
                std::min(s.begin + max_len, std::max(s.begin + 1, cut * HOP_LENGTH));
            pieces.push_back({s.begin, cut_sample});
            s.begin = cut_sample;
        }
        pieces.push_back(s);
    }
    std::vector<SpeechChunk> chunks;
    for (const SpeechSegment& p : pieces) {
        size_t len = p.end - p.begin;
        // Pieces of 20 s and 8 s share a chunk; 20 s and 12 s would exceed 30 s, so the second
        // opens a new one.
        if (chunks.empty() || chunks.back().samples.size() + len > max_len) {
            chunks.emplace_back();
            chunks.back().first_sample = p.begin;
        }
        SpeechChunk& c = chunks.back();
        c.samples.insert(c.samples.end(), audio.begin() + static_cast<long>(p.begin),
                         audio.begin() + static_cast<long>(p.end));
        // The pauses between pieces are left out of samples, so this span can be longer than the
        // chunk's audio.
        c.last_sample = p.end;
    }
    return chunks;
}

}  // namespace quillet::whisper
