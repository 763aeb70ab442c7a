#pragma once
// The microphone recorder: one persistent input stream, opened at start-up at the
// device's own rate and left running; a dictation only flips the capture flag, so capture
// starts without the delay of opening a device. The stop converts the capture to a 16-bit
// mono WAV at the requested rate.
//
// Threading: every public member may be called from any thread (key handlers, dictation
// workers, the watchdog, the device listener's thread). on_block() runs on the audio
// thread and is real-time safe: it copies into preallocated chunks (CaptureBuffer), reads
// the clock and counts status flags; the housekeeping thread logs those counts and keeps
// chunks ready. Stream opening, closing, aborting and device refreshes are serialised by
// one mutex; the capture flag's transitions by the capture mutex, which the callback
// never takes.
//
// Ownership: the backend, clock and listener outlive the recorder. One recorder per
// process in the program; tests make their own.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/audio/audio_backend.h"
#include "core/audio/audio_recorder.h"
#include "core/audio/capture_buffer.h"
#include "core/audio/device_listener.h"
#include "core/util/clock.h"
#include "core/util/logging.h"

namespace quillet {

class Recorder final : public AudioRecorder {
public:
    static constexpr double STALL_TIMEOUT = 5.0;
    static constexpr int FRAMES_PER_BUFFER = 1024;
    // Buffering asked of the audio library. The stream runs for the life of the process,
    // so its wake-ups are the program's idle cost: through ALSA's PulseAudio plugin the
    // device default (about 10 ms) costs around 1 % of a core, 0.2 s about a quarter of
    // that. Audio then reaches the callback up to that late, which the stop makes up for
    // (see mark_capture_end), well inside the 0.4 s double-tap gap after a release.
    static constexpr double SUGGESTED_LATENCY = 0.2;
    // A stop waits for the first buffer the stream hands over after the end of speech:
    // the library wakes once a period is complete, so that buffer carries the audio up to
    // its own arrival. It is watched for every DELIVERY_POLL seconds; the rest of the
    // period follows within microseconds, in the same burst of callbacks, and is given
    // BURST_SETTLE to land. The stream's latency bounds the wait (a silent stream), and
    // MAX_DELIVERY_WAIT that whatever latency a device reports.
    static constexpr double DELIVERY_POLL = 0.005;
    static constexpr double BURST_SETTLE = 0.005;
    static constexpr double MAX_DELIVERY_WAIT = 0.5;
    // A start that comes while a stop waits for its last buffer waits for that stop to hand
    // the audio over, then records afresh. The start runs on the thread that hands out key
    // events, and the keys typed meanwhile queue behind it, so the wait stays short. The
    // stop's own wait is the stream's latency (0.2 s asked), mostly spent before the press.
    static constexpr double HANDOVER_WAIT = 0.2;
    // How long a claim on the running capture (expect_stop, or a stop's entry) holds without
    // the stop taking it: far beyond a thread start and a stop's wait.
    static constexpr double STOP_CLAIM_LAPSE = 2.0;
    // Housekeeping poll: while capturing the chunks must be kept ahead of the writer;
    // while idle there is only the stream's status to log.
    static constexpr double HOUSEKEEPING_CAPTURE_PERIOD = 0.05;
    static constexpr double HOUSEKEEPING_IDLE_PERIOD = 1.0;
    static constexpr int FALLBACK_RATE = 16000;
    static constexpr int OPEN_ATTEMPTS = 3;
    static constexpr double SETTLE_PAUSE = 0.3;
    static constexpr double REOPEN_DELAY = 0.5;

    struct Options {
        // Tests and benchmarks run housekeeping() themselves.
        bool housekeeping_thread = true;
        std::size_t chunk_frames = CaptureBuffer::DEFAULT_CHUNK_FRAMES;
        // Tests that hold a stop on purpose lift it, so a slow machine cannot time them out.
        double handover_wait = HANDOVER_WAIT;
    };

    Recorder(AudioInputBackend& backend, Clock& clock, DefaultInputListener* listener = nullptr);
    Recorder(AudioInputBackend& backend, Clock& clock, DefaultInputListener* listener,
             Options options);
    ~Recorder() override;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void ensure_stream(int sample_rate) override;
    bool start_recording(int sample_rate) override;
    void mark_capture_end() override;
    void clear_capture_end() override { capture_end_ = 0.0; }
    std::pair<std::string, double> stop_recording(int sample_rate, double min_duration) override;
    bool is_recording() const override { return capture_.load(); }
    void expect_stop() override;
    bool is_being_stopped() const override;
    double get_record_start() const override { return record_start_.load(); }
    bool is_stalled() const override;
    bool has_stream_error() const override { return stream_error_.load(); }
    bool has_device_changed() const override { return device_changed_.load(); }
    bool force_reset() override;
    void refresh_audio_devices() override;
    std::optional<std::string> default_input_device_name() override;

    // The audio callback handed to the backend (`self` is the recorder).
    static void on_block(void* self, const float* samples, std::size_t frames,
                         unsigned long status_flags) noexcept;

    // One housekeeping pass: keep capture chunks ready ahead of the callback, and log the
    // status flags and dropped blocks the callback counted.
    void housekeeping();

    // The rate the stream runs at; nullopt before the first open.
    std::optional<int> native_rate() const;
    bool is_ready() const { return ready_.load(); }
    // Buffers the stream has delivered since the recorder was made, captured or not
    // (diagnostics: a stream that is open but silent shows up here).
    unsigned long blocks_delivered() const { return blocks_delivered_.load(); }

private:
    void block(const float* samples, std::size_t frames, unsigned long status_flags) noexcept;
    bool open_stream_locked();
    void refresh_locked();
    bool stream_healthy_locked();
    void ensure_device_listener();
    void on_device_change();
    void reopen_after_device_change();
    // Sleeps until the audio spoken up to `spoken_until` (the end mark, or the stop) has
    // reached the callback, or the stream's latency has passed.
    void wait_for_delivery(double spoken_until);
    // Called by a start that found a capture running (capture_mu_ held through `lock`):
    // when a stop is waiting to take that capture, waits for the take; true when the
    // capture flag is then down and the start may go ahead.
    bool wait_for_handover(std::unique_lock<std::mutex>& lock);
    // Whether `capture` is claimed by a stop and the claim has not lapsed.
    bool claimed_by_stop(unsigned long capture) const;
    // Spins until no callback is between its capture-flag check and its append; callers
    // have just cleared the capture flag, so no later callback appends.
    void wait_for_callback_idle() const;
    void housekeeping_loop();

    AudioInputBackend& backend_;
    Clock& clock_;
    DefaultInputListener* listener_;
    logging::Logger log_;
    CaptureBuffer buffer_;
    const double handover_wait_;

    std::atomic<int> native_rate_{0};
    std::atomic<int> target_rate_{0};
    // The rate of the audio in the running capture: a device change may reopen the stream
    // at another rate, and one recording must not mix two.
    std::atomic<int> capture_rate_{0};
    std::atomic<bool> capture_{false};
    std::atomic<bool> ready_{false};
    std::atomic<bool> stream_error_{false};
    std::atomic<bool> device_changed_{false};
    std::atomic<bool> listener_registered_{false};
    std::atomic<double> record_start_{0.0};
    std::atomic<double> last_frame_time_{0.0};
    std::atomic<double> capture_end_{0.0};  // 0: not marked
    std::atomic<double> delivery_delay_{0.0};  // how late audio can reach the callback
    std::atomic<unsigned long> captures_started_{0};
    // The capture a stop is waiting to take (0: none); written under capture_mu_, and
    // handover_cv_ is signalled when it is cleared.
    std::atomic<unsigned long> capture_being_stopped_{0};
    std::atomic<double> stop_claimed_at_{0.0};  // when that claim was made (recorder clock)
    std::condition_variable handover_cv_;

    // Written by the callback, read and reset by housekeeping().
    std::atomic<bool> in_callback_{false};
    std::atomic<unsigned long> status_buffers_{0};
    std::atomic<unsigned long> status_bits_{0};
    std::atomic<unsigned long> dropped_blocks_{0};
    std::atomic<unsigned long> blocks_delivered_{0};

    std::mutex capture_mu_;
    std::mutex stream_mu_;
    std::mutex listener_mu_;

    std::mutex threads_mu_;
    std::vector<std::thread> reopen_threads_;
    std::atomic<bool> shutting_down_{false};

    std::mutex housekeeping_mu_;
    std::condition_variable housekeeping_cv_;
    std::thread housekeeping_thread_;
};

// "input overflow, input underflow", or the hexadecimal value of unknown bits.
std::string describe_status_flags(unsigned long flags);

}  // namespace quillet
