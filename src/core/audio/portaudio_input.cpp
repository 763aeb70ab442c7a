/*
 * Runs the recorder's input stream on PortAudio and turns library errors into AudioDeviceError.
 * Opening replaces any held stream, and the session generation noted at that moment later tells
 * whether the handle may still be passed to the library. Blocks go from PortAudio's callback
 * through target_ to the recorder's function, without taking the session lock.
 */
#include "core/audio/portaudio_input.h"

#include <portaudio.h>

namespace quillet {
namespace {

// PortAudio's audio thread: hand the buffer straight to the recorder.
int on_block(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
             PaStreamCallbackFlags status, void* user) {
    const auto* target = static_cast<const InputTarget*>(user);
    target->fn(target->user, static_cast<const float*>(input), frames, status);
    return paContinue;
}

[[noreturn]] void fail(PaError err) {
    throw AudioDeviceError(Pa_GetErrorText(err));
}

}  // namespace

PortAudioInput::~PortAudioInput() {
    close_stream();
}

// The pointer alone proves nothing: after a re-initialisation it still looks set but refers to a
// stream the library has closed, which the generation comparison reveals.
bool PortAudioInput::stream_valid() const {
    return stream_ != nullptr && stream_generation_ == session_.generation() && session_.ready();
}

InputDevice PortAudioInput::default_input_device() {
    auto lock = session_.lock();
    if (!session_.ready())
        throw AudioDeviceError(session_.last_error());
    PaDeviceIndex index = Pa_GetDefaultInputDevice();
    if (index == paNoDevice)
        throw AudioDeviceError("No default input device available");
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (!info)
        throw AudioDeviceError("No information for the default input device");
    return InputDevice{info->name ? info->name : "", info->defaultSampleRate};
}

double PortAudioInput::open_stream(int rate, int frames_per_buffer, double suggested_latency,
                                   InputBlockFn fn, void* user) {
    // Closed before the lock is taken, because close_stream locks the same non-recursive mutex and
    // would deadlock inside it.
    close_stream();
    auto lock = session_.lock();
    if (!session_.ready())
        throw AudioDeviceError(session_.last_error());
    PaDeviceIndex index = Pa_GetDefaultInputDevice();
    if (index == paNoDevice)
        throw AudioDeviceError("No default input device available");
    PaStreamParameters params{};
    params.device = index;
    params.channelCount = 1;
    params.sampleFormat = paFloat32;
    params.suggestedLatency = suggested_latency;
    // Filled in before the stream starts, since the callback may run before Pa_StartStream
    // returns.
    target_ = InputTarget{fn, user};
    PaStream* stream = nullptr;
    PaError err =
        Pa_OpenStream(&stream, &params, nullptr, rate,
                      static_cast<unsigned long>(frames_per_buffer), paNoFlag, on_block, &target_);
    if (err != paNoError)
        fail(err);
    err = Pa_StartStream(stream);
    if (err != paNoError) {
        // The handle is not in stream_ yet, so close_stream could not release it later.
        Pa_CloseStream(stream);
        fail(err);
    }
    stream_ = stream;
    stream_generation_ = session_.generation();
    const PaStreamInfo* info = Pa_GetStreamInfo(stream);
    // The latency PortAudio reports for the open stream can differ from the one suggested; the
    // suggestion is only the fallback.
    return info ? info->inputLatency : suggested_latency;
}

// A stream from an earlier generation is just forgotten, as terminating the library already closed
// it.
void PortAudioInput::close_stream() noexcept {
    if (!stream_)
        return;
    auto lock = session_.lock();
    if (stream_valid()) {
        Pa_StopStream(stream_);
        Pa_CloseStream(stream_);
    }
    stream_ = nullptr;
}

// Stops at once without waiting for pending buffers. The stream stays held, so has_stream remains
// true and close_stream must still release it.
void PortAudioInput::abort_stream() {
    if (!stream_)
        return;
    auto lock = session_.lock();
    if (!stream_valid())
        return;
    PaError err = Pa_AbortStream(stream_);
    if (err != paNoError)
        fail(err);
}

bool PortAudioInput::is_stream_active() {
    // No session lock: this reads only our own stream, and re-initialisation runs through
    // the recorder, which never calls us concurrently with it. The cue player may open
    // its streams meanwhile without delaying a start.
    if (!stream_valid())
        return false;
    // The library returns 1 for active, 0 for inactive and a negative code for an error, so an
    // error counts as inactive.
    return Pa_IsStreamActive(stream_) == 1;
}

void PortAudioInput::reinitialize() {
    auto lock = session_.lock();
    // Terminating closes every stream, ours included; forget it without touching it.
    stream_ = nullptr;
    // The session expects its lock to be held by the caller. If this fails, no stream is held and
    // ready() stays false until a later attempt succeeds.
    std::string err = session_.reinitialize();
    if (!err.empty())
        throw AudioDeviceError(err);
}

}  // namespace quillet
