// The local work of one 10 s dictation, without the network and without recognition: the
// real dictation run stops the real recorder (WAV at 16 kHz), compresses to Ogg/Opus,
// adds the history entry (a real history file in a temporary folder) and calls the paster.
// The transcription answers at once and the paster only stamps the time, so the figure is
// everything the program itself does between the release and the paste, as a fraction of
// the audio's length.
//
// Usage: bench_dictation_local [rounds]   (default 7)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <spdlog/sinks/null_sink.h>

#include "core/audio/recorder.h"
#include "core/dictation/background.h"
#include "core/dictation/dictation_run.h"
#include "core/dictation/local_pipeline.h"
#include "core/dictation/record_adapters.h"
#include "core/dictation/tray_status.h"
#include "core/records/history.h"
#include "core/util/logging.h"
#include "unit/dictation/port_fakes.h"
#include "bench_input.h"

namespace {

using namespace quillet;
using namespace quillet::testing;
using Clk = std::chrono::steady_clock;

constexpr double AUDIO_SECONDS = 10.0;
constexpr int DEVICE_RATE = 48000;

double ms_since(Clk::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clk::now() - t0).count();
}

using bench::BenchInput;

// A voiced, pitch-varying signal with a little noise: Opus works on it as on speech.
std::vector<float> voice_like(int rate, double seconds) {
    std::vector<float> out(static_cast<std::size_t>(rate * seconds));
    unsigned noise = 12345;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) / rate;
        const double f0 = 120 + 30 * std::sin(2 * std::numbers::pi * 0.7 * t);
        const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3.0 * t);
        double v = 0;
        for (int h = 1; h <= 10; ++h)
            v += std::sin(2 * std::numbers::pi * f0 * h * t) / h;
        noise = noise * 1103515245u + 12345u;
        out[i] = float(0.15 * envelope * v + 0.01 * (double(noise >> 16 & 0x7fff) / 32768.0 - 0.5));
    }
    return out;
}

// The recorder measures a capture's length on its clock; the bench delivers 10 s of audio in
// a fraction of that, so this clock is moved on by the audio's length before each stop.
class ShiftedClock : public Clock {
  public:
    double monotonic() override { return system_clock().monotonic() + offset.load(); }
    double now() override { return system_clock().now() + offset.load(); }
    void sleep_for(double seconds) override { system_clock().sleep_for(seconds); }
    std::atomic<double> offset{0.0};
};

class SilentCues : public CuePlayer {
  public:
    void play(std::string_view, bool) override {}
};

// The run's threads are not used on the cloud path; any that start are joined by the end.
class InlineThreads : public dictation::ThreadStarter {
  public:
    void start(std::string, std::function<void()> fn) override { fn(); }
};

// Stamps the moment each port is entered and left.
class TimedCompressor : public dictation::AudioCompressor {
  public:
    std::string wav_bytes_to_ogg_opus(const std::string& wav) override {
        entered = Clk::now();
        std::string ogg = real.wav_bytes_to_ogg_opus(wav);
        left = Clk::now();
        bytes = ogg.size();
        return ogg;
    }
    dictation::OggOpusCompressor real;
    Clk::time_point entered, left;
    std::size_t bytes = 0;
};

class TimedHistory : public dictation::HistoryStore {
  public:
    explicit TimedHistory(dictation::HistoryStore& real) : real_(real) {}
    bool add_entry(const std::string& raw) override {
        auto t0 = Clk::now();
        bool ok = real_.add_entry(raw);
        ms = ms_since(t0);
        return ok;
    }
    double ms = 0;

  private:
    dictation::HistoryStore& real_;
};

class StampingPaster : public dictation::Paster {
  public:
    void paste(const std::string& text, bool) override {
        at = Clk::now();
        last = text;
    }
    Clk::time_point at;
    std::string last;
};

// CPU time of the calling thread (the run works on it), which the machine's load does not
// stretch the way it stretches wall time.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    logging::init_for_test(std::make_shared<spdlog::sinks::null_sink_mt>());

    const auto dir = std::filesystem::temp_directory_path() /
                     ("quillet-bench-local-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    Config config;
    config.set("sound_on", false);
    config.set("sample_rate", 16000);
    config.set("history_enabled", true);
    config.set("templates_enabled", false);

    BenchInput input(DEVICE_RATE);
    Recorder::Options options;
    options.housekeeping_thread = false;
    ShiftedClock recorder_clock;
    Recorder recorder(input, recorder_clock, nullptr, options);
    recorder.ensure_stream(16000);

    SilentCues cues;
    std::ostringstream console;  // the run's status lines, shown if it fails
    StatusLine status(console);
    dictation::TrayStatus tray;
    InlineThreads threads;
    TimedCompressor compressor;
    FakeTemplates templates;
    FakeCloud cloud;  // answers at once: the network is not part of this figure
    cloud.result.raw =
        "so the patient came in today with some sensitivity on the lower left side and we "
        "talked about the options for treatment and agreed to see her again next week";
    cloud.result.text = cloud.result.raw;
    History history(dir / "history.json", system_clock());
    dictation::HistoryRecords history_records(history);
    TimedHistory timed_history(history_records);
    FakeRemote remote;
    StampingPaster paster;
    FakeShell shell;
    FakeModels models;
    FakeLocalRecognizer recognizer;
    FakeRedactor redactor;
    RecordingProvider providers;
    FakeAudit audit;
    dictation::LocalPipeline local(recognizer, redactor, providers, audit, models);
    dictation::LocalModelDownloads downloads(models, shell, threads, OsKind::Linux);
    dictation::DictationRun run(dictation::DictationContext{
        OsKind::Linux, config, recorder, cues, status, tray, threads, compressor, templates, cloud,
        timed_history, remote, paster, shell, models, local, downloads, nullptr});

    const std::vector<float> audio = voice_like(DEVICE_RATE, AUDIO_SECONDS);
    std::vector<double> total, cpu, stop, compress, hist, after;
    for (int r = 0; r < rounds; ++r) {
        recorder.start_recording(16000);
        for (std::size_t at = 0; at < audio.size(); at += Recorder::FRAMES_PER_BUFFER) {
            const std::size_t n =
                std::min<std::size_t>(Recorder::FRAMES_PER_BUFFER, audio.size() - at);
            Recorder::on_block(&recorder, audio.data() + at, n, 0);
            if ((at / Recorder::FRAMES_PER_BUFFER) % 32 == 0)
                recorder.housekeeping();
        }
        recorder_clock.offset = recorder_clock.offset.load() + AUDIO_SECONDS;
        paster.last.clear();
        timed_history.ms = 0;
        const double cpu0 = thread_cpu_ms();
        const auto t0 = Clk::now();
        run._stop_and_transcribe();
        cpu.push_back(thread_cpu_ms() - cpu0);
        if (paster.last.empty() || timed_history.ms <= 0) {
            std::fprintf(stderr, "the run did not reach the paste:\n%s\n", console.str().c_str());
            return 1;
        }
        using ms = std::chrono::duration<double, std::milli>;
        total.push_back(ms(paster.at - t0).count());
        stop.push_back(ms(compressor.entered - t0).count());
        compress.push_back(ms(compressor.left - compressor.entered).count());
        hist.push_back(timed_history.ms);
        after.push_back(ms(paster.at - compressor.left).count() - timed_history.ms);
    }
    std::filesystem::remove_all(dir);

    const double t = median(total);
    std::printf(
        "local processing of a %.0f s dictation (stop, Ogg/Opus, history, paste call), "
        "median of %d:\n",
        AUDIO_SECONDS, rounds);
    std::printf("  total %8.2f ms = %.4f of the audio length (%.2f%%)\n", t,
                t / (AUDIO_SECONDS * 1000.0), 100.0 * t / (AUDIO_SECONDS * 1000.0));
    std::printf("  CPU time of the run %8.2f ms = %.4f of the audio length\n", median(cpu),
                median(cpu) / (AUDIO_SECONDS * 1000.0));
    std::printf("    stop (capture -> 16 kHz WAV)    %8.2f ms\n", median(stop));
    std::printf("    compress to Ogg/Opus            %8.2f ms  (%zu bytes)\n", median(compress),
                compressor.bytes);
    std::printf("    history entry (atomic file)     %8.2f ms\n", median(hist));
    std::printf("    rest up to the paste call       %8.2f ms\n", median(after));
    return 0;
}
