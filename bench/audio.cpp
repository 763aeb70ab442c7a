// Audio figures: start latency on a healthy stream, the capture callback's cost per block,
// stop + Ogg/Opus encode of a minute of 48 kHz audio (against opusenc on the same WAV at
// the same bitrate), and the peak memory of a five-minute capture.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/audio/audio_compression.h"
#include "core/audio/portaudio_input.h"
#include "core/audio/portaudio_session.h"
#include "core/audio/recorder.h"
#include "core/audio/wav.h"
#include "core/util/clock.h"
#include "bench_input.h"

using namespace quillet;
using Clk = std::chrono::steady_clock;

namespace {

using bench::BenchInput;

// Sorts its own copy, so the caller's samples keep their order, and picks index p * n rounded
// down, capped at the last element: 5000 samples at 0.99 give index 4950, three runs at 0.5 give
// index 1. The vector must not be empty, because size() - 1 would wrap around.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

double us_since(Clk::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clk::now() - t0).count();
}

// Reads the process's peak resident size from the kernel. atol starts after the six characters of
// "VmHWM:", skips the padding and stops at the unit. Returns -1 when the line is not found.
long vm_hwm_kb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Writing 5 to clear_refs makes Linux lower the peak resident size to the current one, so a later
// vm_hwm_kb reflects only what happened since this call.
void reset_peak_rss() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

// Speech to feed the recorder: espeak-ng's voice resampled to `rate` and looped, or a
// vowel-like mixture of harmonics when espeak-ng is missing.
std::vector<float> speech(int rate, double seconds) {
    std::vector<float> voice;
    int voice_rate = 22050;
    char path[] = "/tmp/quillet-bench-speechXXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) {
        // Only the unique name is needed; espeak-ng opens the path itself.
        close(fd);
        std::string cmd = std::string("espeak-ng -w ") + path +
                          " 'The patient reports mild sensitivity on the lower left molar since "
                          "last week, no swelling, and asks about whitening options' 2>/dev/null";
        if (std::system(cmd.c_str()) == 0) {
            std::ifstream in(path, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), {});
            // Only 16-bit samples are converted. With anything else, or an unparsable file, voice
            // stays empty and the harmonics below are used. The i + 1 bound ignores an odd
            // trailing byte, and dividing by 32768 maps samples into [-1, 1).
            if (auto info = wav::parse(bytes); info && info->sample_width == 2) {
                voice_rate = info->rate;
                for (std::size_t i = 0; i + 1 < info->data.size(); i += 2) {
                    std::int16_t s;
                    std::memcpy(&s, info->data.data() + i, 2);
                    voice.push_back(float(s) / 32768.0f);
                }
            }
        }
        std::remove(path);
    }
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i) {
        double t = double(i) / rate;
        if (!voice.empty()) {
            // Linear interpolation between neighbouring voice samples. Wrapping at size() - 1
            // keeps k + 1 a valid index. For a 22050 Hz voice at a rate of 48000, output sample
            // 100 falls at position 45.9375, so it is voice[45] plus 0.9375 of the step to
            // voice[46].
            double pos = std::fmod(t * voice_rate, double(voice.size() - 1));
            auto k = static_cast<std::size_t>(pos);
            out[i] = voice[k] + float(pos - double(k)) * (voice[k + 1] - voice[k]);
        } else {
            double f0 = 120 + 20 * std::sin(2 * std::numbers::pi * 0.5 * t);
            double v = 0;
            for (int h = 1; h <= 12; ++h)
                v += std::sin(2 * std::numbers::pi * f0 * h * t) / h;
            // The twelve amplitudes 1/h add up to about 3.1, so the factor 0.2 bounds the signal
            // near 0.62, inside full scale.
            out[i] = float(0.2 * v);
        }
    }
    return out;
}

// Plays the device's part on the calling thread: hands the samples over in buffer-sized blocks,
// the last one possibly shorter. The recorders here run without a housekeeping thread, so
// housekeeping is called by hand on the first block and every 32nd after it.
void feed(Recorder& rec, const std::vector<float>& samples) {
    for (std::size_t at = 0; at < samples.size(); at += Recorder::FRAMES_PER_BUFFER) {
        std::size_t n = std::min<std::size_t>(Recorder::FRAMES_PER_BUFFER, samples.size() - at);
        Recorder::on_block(&rec, samples.data() + at, n, 0);
        if ((at / Recorder::FRAMES_PER_BUFFER) % 32 == 0)
            rec.housekeeping();
    }
}

void bench_start_latency() {
    // On the real sound server when there is one (./dev bench provides it), so the
    // is-active query is PortAudio's own.
    PortAudioSession session;
    PortAudioInput real(session);
    BenchInput fake(48000);
    // Both conditions are needed: a ready session alone does not select the real device unless
    // PULSE_SERVER is set too.
    bool use_real = session.ready() && std::getenv("PULSE_SERVER") != nullptr;
    AudioInputBackend& backend = use_real ? static_cast<AudioInputBackend&>(real) : fake;
    Recorder::Options o;
    o.housekeeping_thread = false;
    Recorder rec(backend, system_clock(), nullptr, o);
    // Opened before the loop, so the timings cover starting a recording on an open stream and not
    // opening the device.
    rec.ensure_stream(16000);
    std::vector<double> t;
    for (int i = 0; i < 5000; ++i) {
        auto t0 = Clk::now();
        bool ok = rec.start_recording(16000);
        t.push_back(us_since(t0));
        // Ends the recording after the timestamp is taken, so the next round starts afresh and the
        // reset is not counted.
        rec.force_reset();
        if (!ok) {
            std::printf("start_recording failed\n");
            return;
        }
    }
    std::printf(
        "start_recording (healthy %s stream): median %.2f us, p99 %.2f us  (target < 5 us)\n",
        use_real ? "PortAudio" : "bench", percentile(t, 0.5), percentile(t, 0.99));
}

void bench_callback() {
    BenchInput input(48000);
    Recorder::Options o;
    o.housekeeping_thread = false;
    Recorder rec(input, system_clock(), nullptr, o);
    rec.ensure_stream(16000);
    rec.start_recording(16000);
    std::vector<float> block(1024, 0.1f);
    std::vector<double> t;
    // 20000 blocks of 1024 frames are about 427 s of audio at 48 kHz, all within a single
    // recording.
    for (int i = 0; i < 20000; ++i) {
        if (i % 32 == 0)
            rec.housekeeping();  // untimed, as on its own thread
        auto t0 = Clk::now();
        Recorder::on_block(&rec, block.data(), block.size(), 0);
        t.push_back(us_since(t0));
    }
    rec.force_reset();
    std::printf(
        "capture callback per 1024-frame block: median %.3f us, p99 %.3f us  (target < 10 us)\n",
        percentile(t, 0.5), percentile(t, 0.99));
}

// Returns wall-clock seconds, including starting the shell and the process, or -1 when the command
// fails, for example because opusenc is not installed. The output is deleted after the clock is
// read.
double run_opusenc(const std::string& wav_path, int bitrate_kbps) {
    std::string out = wav_path + ".opus";
    std::string cmd = "opusenc --quiet --bitrate " + std::to_string(bitrate_kbps) + " '" +
                      wav_path + "' '" + out + "'";
    auto t0 = Clk::now();
    int rc = std::system(cmd.c_str());
    double s = us_since(t0) / 1e6;
    std::remove(out.c_str());
    return rc == 0 ? s : -1;
}

void bench_stop_and_encode() {
    const double seconds = 60;
    auto audio = speech(48000, seconds);
    std::vector<double> ours, encode_only, anchor;
    std::size_t ogg_bytes = 0;
    std::string wav16;
    for (int run = 0; run < 3; ++run) {
        BenchInput input(48000);
        Recorder::Options o;
        o.housekeeping_thread = false;
        Recorder rec(input, system_clock(), nullptr, o);
        rec.ensure_stream(16000);
        rec.start_recording(16000);
        feed(rec, audio);
        // Feeding is over by now, so only the stop and the encode are timed. t0 covers both and t1
        // the encode alone, which is why the two figures overlap and must not be added.
        auto t0 = Clk::now();
        auto [wav, duration] = rec.stop_recording(16000, 0.0);
        auto t1 = Clk::now();
        std::string ogg = wav_bytes_to_ogg_opus(wav);
        ours.push_back(us_since(t0) / 1e6);
        encode_only.push_back(us_since(t1) / 1e6);
        ogg_bytes = ogg.size();
        wav16 = std::move(wav);
    }
    // Derives the anchor's bitrate from the size of our own output, so both encoders aim at the
    // same rate: 180000 bytes over 60 s is 24 kbit/s. The floor of 6 is the lowest bitrate Opus
    // supports.
    int kbps = std::max(6, static_cast<int>(std::lround(double(ogg_bytes) * 8 / seconds / 1000)));
    char path[] = "/tmp/quillet-bench-wavXXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) {
        (void)!write(fd, wav16.data(), wav16.size());
        close(fd);
        for (int run = 0; run < 3; ++run)
            anchor.push_back(run_opusenc(path, kbps));
        std::remove(path);
    }
    double med = percentile(ours, 0.5);
    double enc = percentile(encode_only, 0.5);
    std::printf(
        "stop_recording + wav_bytes_to_ogg_opus, 60 s at 48 kHz: %.3f s = %.2f%% of the "
        "audio (target < 1%%); encode alone %.3f s; %zu B Ogg/Opus (%d kbit/s)\n",
        med, 100 * med / seconds, enc, ogg_bytes, kbps);
    // percentile cannot take an empty vector, hence the check. Failed runs are stored as -1 and
    // sort first, so the median of three stays positive with one failure and turns negative with
    // two, which prints "not available".
    double a = anchor.empty() ? -1 : percentile(anchor, 0.5);
    if (a > 0) {
        std::printf(
            "anchor opusenc --bitrate %d on the same 16 kHz WAV: %.3f s; ours/opusenc = "
            "%.2fx (stop+encode), %.2fx (encode alone)  (target <= 1.2x)\n",
            kbps, a, med / a, enc / a);
    } else {
        std::printf("anchor opusenc: not available (install opus-tools)\n");
    }
}

void bench_peak_memory() {
    const double seconds = 300;
    // One second of tone, fed 300 times, keeps the benchmark's own input at 192 kB instead of the
    // 57.6 MB a full five minutes would take and add to the figure. 220 Hz completes whole cycles
    // in a second, so the repeats join without a jump.
    std::vector<float> second(48000);
    for (std::size_t i = 0; i < second.size(); ++i) {
        second[i] = float(0.2 * std::sin(2 * std::numbers::pi * 220 * double(i) / 48000));
    }
    // Comes after the tone buffer is filled, so that buffer belongs to the baseline.
    reset_peak_rss();
    long base = vm_hwm_kb();
    long after_capture = 0;
    {
        BenchInput input(48000);
        Recorder::Options o;
        o.housekeeping_thread = false;
        Recorder rec(input, system_clock(), nullptr, o);
        rec.ensure_stream(16000);
        rec.start_recording(16000);
        for (int s = 0; s < int(seconds); ++s)
            feed(rec, second);
        // Read before stop_recording, to separate the capture's own growth from that of the stop
        // and the encode.
        after_capture = vm_hwm_kb();
        auto [wav, duration] = rec.stop_recording(16000, 0.0);
        std::string ogg = wav_bytes_to_ogg_opus(wav);
    }
    // The high-water mark does not drop when memory is freed, so reading it after the recorder and
    // both buffers are gone still gives their peak.
    long peak = vm_hwm_kb();
    std::printf(
        "peak memory, 5-minute capture at 48 kHz: +%.1f MiB while capturing, +%.1f MiB peak "
        "through stop and encode (float32 at 48 kHz is %.1f MiB)\n",
        (after_capture - base) / 1024.0, (peak - base) / 1024.0,
        seconds * 48000 * 4 / 1e6 / 1.048576);
}

}  // namespace

int main() {
    // Runs first: heap memory kept from the other benchmarks would raise the baseline and could be
    // reused by the capture, hiding part of its growth.
    bench_peak_memory();
    bench_start_latency();
    bench_callback();
    bench_stop_and_encode();
    return 0;
}
