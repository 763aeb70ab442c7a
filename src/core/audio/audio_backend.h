#pragma once
// The few audio-library calls the recorder makes, behind an interface so that tests can
// drive the capture callback directly with synthetic blocks. The PortAudio member is
// PortAudioInput (portaudio_input.h).
//
// Threading: the recorder serialises every call (one stream operation at a time); the
// block callback runs on the library's audio thread.
#include <cstddef>
#include <string>

#include "core/util/error.h"

namespace quillet {

// An audio-library call failed; the message is the library's own text.
class AudioDeviceError : public Error {
public:
    using Error::Error;
};

// Status flags a block arrives with (the PortAudio values).
enum AudioStatusFlag : unsigned long {
    INPUT_UNDERFLOW = 0x1,
    INPUT_OVERFLOW = 0x2,
    OUTPUT_UNDERFLOW = 0x4,
    OUTPUT_OVERFLOW = 0x8,
    PRIMING_OUTPUT = 0x10,
};

struct InputDevice {
    std::string name;
    double default_sample_rate = 0;
};

// Called on the audio thread once per buffer. Must be real-time safe.
using InputBlockFn = void (*)(void* user, const float* samples, std::size_t frames,
                              unsigned long status_flags) noexcept;

class AudioInputBackend {
public:
    virtual ~AudioInputBackend() = default;
    // The default input device; throws AudioDeviceError when there is none.
    virtual InputDevice default_input_device() = 0;
    // Opens a mono float32 callback-mode stream on the default input device and starts it,
    // asking the library for `suggested_latency` seconds of buffering. Returns the latency
    // the stream really has: how long after it was spoken a sample can reach the callback.
    // At most one stream is held; throws AudioDeviceError on failure (nothing is held then).
    virtual double open_stream(int rate, int frames_per_buffer, double suggested_latency,
                               InputBlockFn fn, void* user) = 0;
    virtual bool has_stream() const = 0;
    // Stops and closes the held stream; failures are swallowed. No-op without a stream.
    virtual void close_stream() noexcept = 0;
    // Aborts the held stream without closing it; throws AudioDeviceError on failure.
    virtual void abort_stream() = 0;
    virtual bool is_stream_active() = 0;
    // Shuts the library down and starts it again so that it enumerates devices afresh.
    // Any held stream is void afterwards and is dropped without a call on it. Throws
    // AudioDeviceError when the library cannot be started again.
    virtual void reinitialize() = 0;
};

}  // namespace quillet
