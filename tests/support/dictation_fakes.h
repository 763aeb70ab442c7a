#pragma once
// Fakes for the dictation core's collaborators: a recorder that only flips flags, a cue
// player that remembers what it played, threads that can be joined, and a scheduler whose
// delays fire when the test moves the fake clock.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/audio_recorder.h"
#include "core/audio/cue_player.h"
#include "core/dictation/background.h"
#include "support/fake_clock.h"

namespace quillet::testing {

// A recorder with a healthy stream by default. start_recording() succeeds once until the
// capture is stopped; stop_recording() hands the WAV over to exactly one caller.
class FakeRecorder : public AudioRecorder {
  public:
    explicit FakeRecorder(Clock& clock) : clock_(clock) {}

    void ensure_stream(int) override {}
    bool start_recording(int sample_rate) override;
    void mark_capture_end() override;
    void clear_capture_end() override { end_marked_.store(false); }
    std::pair<std::string, double> stop_recording(int sample_rate, double min_duration) override;
    bool is_recording() const override { return recording_.load(); }
    void expect_stop() override { ++stop_claims; }
    bool is_being_stopped() const override { return recording_.load() && stop_waiting.load(); }
    double get_record_start() const override { return start_.load(); }
    bool is_stalled() const override { return stalled.load(); }
    bool has_stream_error() const override { return stream_error.load(); }
    bool has_device_changed() const override { return device_changed.load(); }
    bool force_reset() override;
    void refresh_audio_devices() override { ++refreshes; }
    std::optional<std::string> default_input_device_name() override { return "Fake mic"; }

    // Test controls.
    std::atomic<bool> mic_available{true};
    std::atomic<bool> stalled{false};
    std::atomic<bool> stream_error{false};
    std::atomic<bool> device_changed{false};
    // As if a stop were waiting for the running capture's last buffer.
    std::atomic<bool> stop_waiting{false};
    std::atomic<int> stop_claims{0};      // expect_stop calls
    std::atomic<int> unclaimed_stops{0};  // stops that came without an expect_stop before
    // Starts that met a running capture no stop had claimed (the real recorder refuses them
    // at once, where a claimed one makes the start wait for the hand-over).
    std::atomic<int> refused_unclaimed{0};
    std::atomic<int> starts{0};       // successful starts
    std::atomic<int> stops{0};        // stop_recording calls
    std::atomic<int> handed_over{0};  // stops that returned audio
    std::atomic<int> resets{0};
    std::atomic<int> refreshes{0};
    // Whether the end of speech had been marked when the last capture was stopped (the
    // real recorder then need not wait for the stream to deliver the last words).
    std::atomic<bool> last_stop_had_end_mark{false};
    // The rates the last start and the last stop were asked for (0 before any).
    std::atomic<int> last_start_rate{0};
    std::atomic<int> last_stop_rate{0};
    std::atomic<std::thread::id> last_stop_thread{};
    // Stand-in bytes for a capture of that length (not a real WAV).
    std::string wav_for(double seconds) const;
    void begin_recording_at(double monotonic);  // as if a capture had started then

  private:
    Clock& clock_;
    mutable std::mutex mu_;
    std::atomic<bool> recording_{false};
    std::atomic<bool> end_marked_{false};
    std::atomic<double> start_{0.0};
};

class FakeCuePlayer : public CuePlayer {
  public:
    void play(std::string_view name, bool sound_on) override;
    std::vector<std::string> played() const;     // names played with sound_on
    std::vector<std::string> requested() const;  // every call, whatever sound_on said
    void clear();

  private:
    mutable std::mutex mu_;
    std::vector<std::string> played_;
    std::vector<std::string> requested_;
};

// Real threads, one per start(), remembered so the test can wait for all of them.
class JoiningThreads : public dictation::ThreadStarter {
  public:
    ~JoiningThreads() override { join_all(); }
    void start(std::string name, std::function<void()> fn) override;
    // Joins until no thread is left, including threads started by joined threads.
    void join_all();
    std::vector<std::string> names() const;
    int count(const std::string& name) const;

  private:
    mutable std::mutex mu_;
    std::vector<std::thread> threads_;
    std::vector<std::string> names_;
};

// Delays that fire only when advance() moves the fake clock past them, on the calling
// thread, in order of their due time.
class ManualScheduler : public dictation::Scheduler {
  public:
    explicit ManualScheduler(FakeClock& clock) : clock_(clock) {}
    void call_later(double seconds, std::function<void()> fn) override;
    void advance(double seconds);
    size_t waiting() const;

  private:
    FakeClock& clock_;
    mutable std::mutex mu_;
    std::multimap<double, std::function<void()>> due_;
};

// Counts calls to the dictation run and, like the real run, stops the recorder first.
struct RunCounter {
    explicit RunCounter(AudioRecorder& recorder) : recorder_(recorder) {}
    std::function<void()> fn();
    std::atomic<int> runs{0};
    std::atomic<int> got_audio{0};

  private:
    AudioRecorder& recorder_;
};

}  // namespace quillet::testing
