#pragma once
// The recorder's audio backend on PortAudio: one mono float32 input stream in callback
// mode on the default input device.
//
// Threading: called only by the recorder, which serialises the calls; every library call
// also takes the shared session lock so that cue playback cannot interleave with it.
#include <cstdint>

#include "core/audio/audio_backend.h"
#include "core/audio/portaudio_session.h"

namespace quillet {

struct InputTarget {
    InputBlockFn fn = nullptr;
    void* user = nullptr;
};

class PortAudioInput final : public AudioInputBackend {
public:
    explicit PortAudioInput(PortAudioSession& session) : session_(session) {}
    ~PortAudioInput() override;

    InputDevice default_input_device() override;
    double open_stream(int rate, int frames_per_buffer, double suggested_latency, InputBlockFn fn,
                       void* user) override;
    bool has_stream() const override { return stream_ != nullptr; }
    void close_stream() noexcept override;
    void abort_stream() override;
    bool is_stream_active() override;
    void reinitialize() override;

private:
    // The stream is void when the session was re-initialised behind our back.
    bool stream_valid() const;

    PortAudioSession& session_;
    void* stream_ = nullptr;
    std::uint64_t stream_generation_ = 0;
    // Handed to PortAudio as the callback's user data; fixed while a stream is held.
    InputTarget target_;
};

}  // namespace quillet
