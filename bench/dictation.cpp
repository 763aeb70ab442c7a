// Key-callback latency of the hotkey dispatch:
//   - on_release (lock mode off) until the worker thread enters stop_recording (target 100 µs)
//   - on_press until the recorder's capture flag is set (target 20 µs)
// The dispatch is the real one with real threads; the recorder only stamps the moment it is
// entered, so the figures are the dispatch's own cost plus one thread start.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <streambuf>
#include <thread>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include "core/dictation/dispatch.h"

#include "core/util/logging.h"

namespace {

using namespace quillet;
using Steady = std::chrono::steady_clock;

class StampingRecorder : public AudioRecorder {
  public:
    void ensure_stream(int) override {}
    bool start_recording(int) override {
        if (recording.exchange(true))
            return false;
        started_at.store(Steady::now().time_since_epoch().count());
        return true;
    }
    void mark_capture_end() override {}
    void clear_capture_end() override {}
    std::pair<std::string, double> stop_recording(int, double) override {
        stopped_at.store(Steady::now().time_since_epoch().count());
        recording.store(false);
        return {"", 0.0};
    }
    bool is_recording() const override { return recording.load(); }
    void expect_stop() override {}
    bool is_being_stopped() const override { return false; }
    double get_record_start() const override { return 0; }
    bool is_stalled() const override { return false; }
    bool has_stream_error() const override { return false; }
    bool has_device_changed() const override { return false; }
    bool force_reset() override { return recording.exchange(false); }
    void refresh_audio_devices() override {}
    std::optional<std::string> default_input_device_name() override { return "bench"; }

    std::atomic<bool> recording{false};
    std::atomic<long long> started_at{0};
    std::atomic<long long> stopped_at{0};
};

class SilentCues : public CuePlayer {
  public:
    void play(std::string_view, bool) override {}
};

class NullBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return c; }
};

struct Figures {
    double median_us, p99_us, max_us;
};

Figures summarise(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100], us.back()};
}

}  // namespace

int main() {
    logging::init_for_test(std::make_shared<spdlog::sinks::null_sink_mt>());
    Config config;
    config.set("sound_on", true);
    config.set("sample_rate", 16000);
    StampingRecorder recorder;
    SilentCues cues;
    dictation::LockState lock_state;
    dictation::ThreadScheduler scheduler(system_clock(), dictation::detached_threads());
    NullBuffer null_buffer;
    std::ostream null_out(&null_buffer);
    StatusLine status(null_out);
    auto run = [&recorder] { recorder.stop_recording(16000, 0.4); };
    // Lock mode off: the release starts the run at once.
    auto cb = dictation::_make_dispatch(
        dictation::DispatchContext{config, recorder, cues, lock_state, scheduler,
                                   dictation::detached_threads(), status, run, [] {}},
        {100}, {});

    constexpr int ROUNDS = 2000;
    std::vector<double> press_us, release_us;
    for (int i = 0; i < ROUNDS; ++i) {
        recorder.started_at = 0;
        const auto t0 = Steady::now().time_since_epoch().count();
        cb.on_press(100);
        press_us.push_back((recorder.started_at.load() - t0) / 1000.0);

        recorder.stopped_at = 0;
        const auto t1 = Steady::now().time_since_epoch().count();
        cb.on_release(100);
        while (recorder.stopped_at.load() == 0)
            std::this_thread::yield();
        release_us.push_back((recorder.stopped_at.load() - t1) / 1000.0);
    }
    const Figures p = summarise(press_us);
    const Figures r = summarise(release_us);
    std::printf(
        "on_press -> capture flag set:            median %7.2f us  p99 %7.2f us  max %8.2f us"
        "  (target 20 us, median is %.2fx the target)\n",
        p.median_us, p.p99_us, p.max_us, p.median_us / 20.0);
    std::printf(
        "on_release -> worker in stop_recording:  median %7.2f us  p99 %7.2f us  max %8.2f us"
        "  (target 100 us, median is %.2fx the target)\n",
        r.median_us, r.p99_us, r.max_us, r.median_us / 100.0);
    return 0;
}
