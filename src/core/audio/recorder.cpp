#include "core/audio/recorder.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/audio/pcm_convert.h"

namespace quillet {

static_assert(std::atomic<double>::is_always_lock_free, "the callback needs lock-free times");
static_assert(std::atomic<unsigned long>::is_always_lock_free);

std::string describe_status_flags(unsigned long flags) {
    static constexpr std::pair<unsigned long, const char*> names[] = {
        {INPUT_UNDERFLOW, "input underflow"},   {INPUT_OVERFLOW, "input overflow"},
        {OUTPUT_UNDERFLOW, "output underflow"}, {OUTPUT_OVERFLOW, "output overflow"},
        {PRIMING_OUTPUT, "priming output"},
    };
    std::string out;
    unsigned long known = 0;
    for (const auto& [bit, name] : names) {
        known |= bit;
        if ((flags & bit) == 0)
            continue;
        if (!out.empty())
            out += ", ";
        out += name;
    }
    if (unsigned long rest = flags & ~known) {
        if (!out.empty())
            out += ", ";
        out += fmt::format("0x{:X}", rest);
    }
    return out;
}

Recorder::Recorder(AudioInputBackend& backend, Clock& clock, DefaultInputListener* listener)
    : Recorder(backend, clock, listener, Options{}) {}

Recorder::Recorder(AudioInputBackend& backend, Clock& clock, DefaultInputListener* listener,
                   Options options)
    : backend_(backend),
      clock_(clock),
      listener_(listener),
      log_(logging::get("recorder")),
      buffer_(options.chunk_frames),
      handover_wait_(options.handover_wait) {
    if (options.housekeeping_thread) {
        housekeeping_thread_ = std::thread([this] { housekeeping_loop(); });
    }
}

Recorder::~Recorder() {
    shutting_down_ = true;
    {
        std::lock_guard l(housekeeping_mu_);
        housekeeping_cv_.notify_all();
    }
    if (housekeeping_thread_.joinable())
        housekeeping_thread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard l(threads_mu_);
        threads.swap(reopen_threads_);
    }
    for (auto& t : threads)
        t.join();
    std::lock_guard l(stream_mu_);
    backend_.close_stream();
}

// ---- audio thread -------------------------------------------------------------------

void Recorder::on_block(void* self, const float* samples, std::size_t frames,
                        unsigned long status_flags) noexcept {
    static_cast<Recorder*>(self)->block(samples, frames, status_flags);
}

void Recorder::block(const float* samples, std::size_t frames,
                     unsigned long status_flags) noexcept {
    // Announce ourselves before reading the capture flag; a stop clears the flag and then
    // waits for this to drop, so an append can never land after the stop took the blocks.
    in_callback_.store(true);
    blocks_delivered_.fetch_add(1, std::memory_order_relaxed);
    if (status_flags != 0) {
        stream_error_.store(true);
        status_bits_.fetch_or(status_flags, std::memory_order_relaxed);
        status_buffers_.fetch_add(1, std::memory_order_relaxed);
    }
    if (samples != nullptr && capture_.load() && !device_changed_.load()) {
        if (buffer_.append(samples, frames)) {
            last_frame_time_.store(clock_.monotonic());
        } else {
            dropped_blocks_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    in_callback_.store(false);
}

void Recorder::wait_for_callback_idle() const {
    while (in_callback_.load())
        std::this_thread::yield();
}

// ---- housekeeping ---------------------------------------------------------------------

void Recorder::housekeeping() {
    buffer_.replenish();
    unsigned long buffers = status_buffers_.exchange(0);
    unsigned long bits = status_bits_.exchange(0);
    if (buffers > 0) {
        if (buffers == 1) {
            log_->warn("Audio stream error: {}", describe_status_flags(bits));
        } else {
            log_->warn("Audio stream error: {} ({} buffers)", describe_status_flags(bits), buffers);
        }
    }
    if (unsigned long dropped = dropped_blocks_.exchange(0)) {
        log_->warn("Dropped {} audio blocks: capture memory was not ready in time", dropped);
    }
}

void Recorder::housekeeping_loop() {
    std::unique_lock l(housekeeping_mu_);
    while (!shutting_down_.load()) {
        l.unlock();
        housekeeping();
        l.lock();
        // A poll period, not a time-out of the program's logic, so real time is right. A
        // start while this sleeps long is safe: the spare chunks are already there.
        const double period =
            capture_.load() ? HOUSEKEEPING_CAPTURE_PERIOD : HOUSEKEEPING_IDLE_PERIOD;
        housekeeping_cv_.wait_for(l, std::chrono::duration<double>(period),
                                  [this] { return shutting_down_.load(); });
    }
}

// ---- stream ---------------------------------------------------------------------------

std::optional<int> Recorder::native_rate() const {
    int r = native_rate_.load();
    if (r <= 0)
        return std::nullopt;
    return r;
}

bool Recorder::open_stream_locked() {
    if (backend_.has_stream()) {
        backend_.close_stream();
        ready_ = false;
    }
    int rate = 0;
    try {
        InputDevice dev = backend_.default_input_device();
        rate = static_cast<int>(dev.default_sample_rate);
        log_->info("Opening persistent stream — mic: {}, rate: {}Hz", dev.name, rate);
    } catch (const std::exception& e) {
        log_->warn("Could not query input device: {}", e.what());
        int target = target_rate_.load();
        rate = target > 0 ? target : FALLBACK_RATE;
    }
    if (rate <= 0)
        rate = FALLBACK_RATE;
    native_rate_ = rate;
    try {
        const double latency = backend_.open_stream(rate, FRAMES_PER_BUFFER, SUGGESTED_LATENCY,
                                                    &Recorder::on_block, this);
        delivery_delay_ = std::clamp(latency, 0.0, MAX_DELIVERY_WAIT);
    } catch (const std::exception& e) {
        log_->warn("Failed to open persistent stream: {}", e.what());
        ready_ = false;
        return false;
    }
    ready_ = true;
    stream_error_ = false;
    return true;
}

bool Recorder::stream_healthy_locked() {
    return ready_.load() && backend_.has_stream() && backend_.is_stream_active();
}

void Recorder::refresh_locked() {
    // Terminating the library voids the stream: drop it here so nothing calls it again.
    ready_ = false;
    try {
        backend_.reinitialize();
        log_->info("Audio device list refreshed");
    } catch (const std::exception& e) {
        log_->warn("Failed to refresh audio devices: {}", e.what());
    }
}

void Recorder::ensure_stream(int sample_rate) {
    target_rate_ = sample_rate;
    ensure_device_listener();
    std::lock_guard l(stream_mu_);
    if (stream_healthy_locked())
        return;
    open_stream_locked();
}

void Recorder::refresh_audio_devices() {
    std::lock_guard l(stream_mu_);
    refresh_locked();
}

std::optional<std::string> Recorder::default_input_device_name() {
    std::lock_guard l(stream_mu_);
    try {
        return backend_.default_input_device().name;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- capture --------------------------------------------------------------------------

bool Recorder::start_recording(int sample_rate) {
    target_rate_ = sample_rate;
    unsigned long capture = 0;
    {
        std::unique_lock l(capture_mu_);
        if (capture_.load() && !wait_for_handover(l))
            return false;
        // Emptied before the flag goes up: from then on the callback owns the writing end.
        buffer_.clear();
        buffer_.replenish();
        double now = clock_.monotonic();
        record_start_ = now;
        last_frame_time_ = now;
        capture_end_ = 0.0;
        capture = captures_started_.fetch_add(1) + 1;
        // The running stream's rate; set again below if the stream has to be opened.
        capture_rate_ = native_rate_.load();
        stream_error_ = false;
        device_changed_ = false;
        capture_.store(true);
    }
    ensure_device_listener();

    std::lock_guard l(stream_mu_);
    if (stream_healthy_locked()) {
        capture_rate_ = native_rate_.load();
        return true;
    }
    for (int attempt = 1; attempt <= OPEN_ATTEMPTS; ++attempt) {
        if (attempt == 2) {
            log_->warn("Refreshing audio devices and retrying...");
            refresh_locked();
        } else if (attempt == 3) {
            log_->warn("Waiting for audio subsystem to settle...");
            clock_.sleep_for(SETTLE_PAUSE);
            refresh_locked();
        }
        if (open_stream_locked()) {
            capture_rate_ = native_rate_.load();
            if (attempt > 1)
                log_->info("Persistent stream opened on attempt {}", attempt);
            return true;
        }
    }
    log_->error("Audio device unavailable after {} attempts", OPEN_ATTEMPTS);
    std::lock_guard c(capture_mu_);
    // Only our own capture: a reset and a new start may have come in during the attempts.
    if (captures_started_.load() == capture) {
        capture_.store(false);
        wait_for_callback_idle();
    }
    return false;
}

bool Recorder::wait_for_handover(std::unique_lock<std::mutex>& lock) {
    const unsigned long running = captures_started_.load();
    // A capture nobody is stopping (the other hotkey is held) stays the only one.
    if (!claimed_by_stop(running))
        return false;
    // The user pressed again right after letting go, while the stop still waits for the
    // last words: wait the fraction of a second for it rather than lose this dictation.
    log_->info("Waiting for the previous recording to be handed over");
    handover_cv_.wait_for(lock, std::chrono::duration<double>(handover_wait_), [&] {
        return capture_being_stopped_ != running || !capture_.load();
    });
    return !capture_.load();
}

void Recorder::mark_capture_end() {
    if (capture_.load())
        capture_end_ = clock_.monotonic();
}

void Recorder::wait_for_delivery(double spoken_until) {
    const double deadline = spoken_until + delivery_delay_.load();
    for (double now = clock_.monotonic(); now < deadline; now = clock_.monotonic()) {
        const double last = last_frame_time_.load();
        if (last > spoken_until) {
            if (now - last < BURST_SETTLE)
                clock_.sleep_for(BURST_SETTLE);
            return;
        }
        clock_.sleep_for(std::min(DELIVERY_POLL, deadline - now));
    }
}

std::pair<std::string, double> Recorder::stop_recording(int sample_rate, double min_duration) {
    unsigned long capture = 0;
    {
        std::lock_guard l(capture_mu_);
        if (!capture_.load())
            return {std::string(), 0.0};
        capture = captures_started_.load();
        capture_being_stopped_ = capture;
        stop_claimed_at_ = clock_.monotonic();
    }
    // However this stop ends, a start waiting for its hand-over is woken and the watchdog no
    // longer sees the capture as ending (also when the wait below throws).
    struct HandOver {
        Recorder& r;
        unsigned long capture;
        bool done = false;
        void finish_locked() {
            done = true;
            if (r.capture_being_stopped_ == capture) {
                r.capture_being_stopped_ = 0;
                r.handover_cv_.notify_all();
            }
        }
        ~HandOver() {
            if (!done) {
                std::lock_guard l(r.capture_mu_);
                finish_locked();
            }
        }
    } hand_over{*this, capture};
    const double stop_time = clock_.monotonic();
    // The user let go at the end mark; a lockable hotkey's stop comes a double-tap gap later.
    const double end_mark = capture_end_.load();
    const double spoken_until = end_mark > 0.0 ? std::min(end_mark, stop_time) : stop_time;
    // The capture keeps running meanwhile, so the last words are in it.
    wait_for_delivery(spoken_until);
    CapturedAudio audio;
    double duration = 0.0, held = 0.0;
    {
        // One section: a start slipping in between the clear and the take would otherwise
        // hand this stop the next dictation's first blocks.
        std::lock_guard l(capture_mu_);
        // The start waiting for this hand-over wakes once the lock is free, after the take.
        hand_over.finish_locked();
        // A reset and a new start during the wait: that capture belongs to its own stop.
        if (!capture_.load() || captures_started_.load() != capture)
            return {std::string(), 0.0};
        capture_.store(false);
        wait_for_callback_idle();
        // Up to the stop request, not the end of the wait. What the user held decides
        // whether a tap was too short: with the gap counted, a 0.1 s tap of a lockable
        // hotkey would pass a 0.4 s minimum and its silence be transcribed and pasted.
        const double start = record_start_.load();
        duration = stop_time - start;
        held = spoken_until - start;
        audio = buffer_.take();
    }
    if (held < min_duration || audio.empty())
        return {std::string(), duration};

    int native = capture_rate_.load();
    if (native > 0 && native != sample_rate) {
        log_->info("Resampling {} samples from {}Hz to {}Hz", audio.size(), native, sample_rate);
    }
    std::string wav = pcm_convert::to_wav(audio, native, sample_rate);
    if (wav.size() <= wav::HEADER_SIZE)
        return {std::string(), duration};
    return {std::move(wav), duration};
}

void Recorder::expect_stop() {
    std::lock_guard l(capture_mu_);
    if (!capture_.load())
        return;
    capture_being_stopped_ = captures_started_.load();
    stop_claimed_at_ = clock_.monotonic();
}

bool Recorder::claimed_by_stop(unsigned long capture) const {
    return capture != 0 && capture_being_stopped_.load() == capture &&
           clock_.monotonic() - stop_claimed_at_.load() < STOP_CLAIM_LAPSE;
}

bool Recorder::is_being_stopped() const {
    return capture_.load() && claimed_by_stop(captures_started_.load());
}

bool Recorder::is_stalled() const {
    if (!capture_.load())
        return false;
    double last = last_frame_time_.load();
    if (last == 0.0)
        return false;
    return clock_.monotonic() - last > STALL_TIMEOUT;
}

bool Recorder::force_reset() {
    std::lock_guard l(capture_mu_);
    if (!capture_.load())
        return false;
    capture_.store(false);
    wait_for_callback_idle();
    // A long locked recording can hold a lot of memory; nothing will ever take it.
    buffer_.clear();
    return true;
}

// ---- device listener ------------------------------------------------------------------

void Recorder::ensure_device_listener() {
    if (listener_ == nullptr || listener_registered_.load())
        return;
    std::lock_guard l(listener_mu_);
    if (listener_registered_.load())
        return;
    try {
        listener_->register_listener([this] { on_device_change(); });
        listener_registered_ = true;
        log_->info("CoreAudio default-input-device listener registered");
    } catch (const std::exception& e) {
        log_->warn("Could not register CoreAudio device listener: {}", e.what());
    }
}

void Recorder::on_device_change() {
    if (shutting_down_.load())
        return;
    log_->warn("Default input device changed — reopening stream");
    // Flags only, then return: this runs on the system's notification thread, which must
    // not wait for the stream lock (a start's open attempts can hold it for seconds, and
    // the audio library may need this very thread meanwhile). Blocks arriving until the
    // abort below are not stored.
    device_changed_ = true;
    stream_error_ = true;
    ready_ = false;
    std::lock_guard l(threads_mu_);
    if (shutting_down_.load())
        return;
    reopen_threads_.emplace_back([this] { reopen_after_device_change(); });
}

void Recorder::reopen_after_device_change() {
    {
        std::lock_guard l(stream_mu_);
        if (backend_.has_stream() && backend_.is_stream_active()) {
            try {
                backend_.abort_stream();
                log_->info("Persistent stream aborted (device change)");
            } catch (const std::exception& e) {
                log_->warn("Error aborting stream on device change: {}", e.what());
            }
        }
    }
    clock_.sleep_for(REOPEN_DELAY);
    if (shutting_down_.load())
        return;
    std::lock_guard l(stream_mu_);
    refresh_locked();
    if (open_stream_locked()) {
        const int rate = native_rate_.load();
        if (capture_.load() && rate != capture_rate_.load()) {
            // Keeping the flag up stores nothing more at the new rate, and the watchdog
            // ends the recording as it does for a device that went away.
            log_->warn("New input device runs at {}Hz, the recording at {}Hz — the recording "
                       "cannot go on",
                       rate, capture_rate_.load());
        } else {
            device_changed_ = false;
        }
        log_->info("Persistent stream reopened on new device");
    } else {
        log_->warn("Could not reopen stream after device change — will retry on next recording");
    }
}

}  // namespace quillet
