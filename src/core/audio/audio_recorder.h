#pragma once
// What the dictation core needs from the microphone recorder. The PortAudio recorder
// implements it; the dispatch, the dictation run and the watchdog depend only on this, so
// their tests drive a fake.
//
// Threading: every member may be called from any thread (key callbacks, worker threads,
// the watchdog) concurrently with the audio callback.
#include <optional>
#include <string>
#include <utility>

namespace quillet {

class AudioRecorder {
public:
    virtual ~AudioRecorder() = default;

    // Opens the persistent input stream at start-up.
    virtual void ensure_stream(int sample_rate) = 0;
    // Sets the capture flag on a healthy stream (reopening it when needed);
    // false when a capture is already running or the microphone cannot be opened. A
    // capture that a stop is about to take is not "running": the start waits (a fraction
    // of a second) for the stop's hand-over, then records afresh.
    virtual bool start_recording(int sample_rate) = 0;
    // The user has finished speaking (the hotkey went up): the capture must hold the audio
    // up to now, and a later stop need not wait for anything spoken after it. Without this
    // call a stop waits for the audio up to the stop itself.
    virtual void mark_capture_end() = 0;
    // The recording goes on after all (a double tap locked it on): forget the end mark.
    virtual void clear_capture_end() = 0;
    // Ends the capture: the WAV bytes (empty when nothing usable was captured, or when the
    // hotkey was held, start to end mark, less than `min_duration`) and the wall-clock
    // seconds from start to stop. May wait (a fraction of a second) until the
    // stream has delivered the audio up to the end mark or the stop.
    virtual std::pair<std::string, double> stop_recording(int sample_rate, double min_duration) = 0;
    virtual bool is_recording() const = 0;
    // A run has been started to stop the running capture: until its stop arrives (a thread
    // start away), the capture counts as being stopped, so a press right after it waits for
    // the hand-over instead of finding the microphone busy.
    virtual void expect_stop() = 0;
    // A stop has claimed the running capture (expect_stop, or the stop itself waiting for
    // its last buffer): the capture is ending, however long it has run or whatever keys are
    // up. A claim that no stop follows lapses after a few seconds.
    virtual bool is_being_stopped() const = 0;
    // Monotonic seconds (Clock::monotonic) when the current capture started.
    virtual double get_record_start() const = 0;
    virtual bool is_stalled() const = 0;
    virtual bool has_stream_error() const = 0;
    virtual bool has_device_changed() const = 0;
    // Cancels a running capture (its audio is dropped; the stream keeps running — the
    // watchdog follows with refresh_audio_devices()); true when a capture was cancelled.
    virtual bool force_reset() = 0;
    virtual void refresh_audio_devices() = 0;
    // Name of the default input device, or nullopt when there is none (start-up banner).
    virtual std::optional<std::string> default_input_device_name() = 0;
};

}  // namespace quillet
