#pragma once
// The on-machine recogniser: picks a Whisper backend for the machine once, hands it the
// recording, and returns a TranscriptionResult shaped like the cloud client's. Also offers
// the background warm-up run at start-up in local mode.
//
// Core holds only this behaviour; the engines are supplied as factories by the program's
// wiring, so core never links an inference engine.
//
// Ownership: one SttLocal per process, created at start-up and passed by reference; it owns
// the chosen backend for the life of the process. Threading: every member is safe from any
// thread; the resolution happens once even when the warm-up and a dictation race for it.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/settings/config.h"
#include "core/speech/stt_backend.h"
#include "core/speech/transcription_result.h"
#include "core/util/clock.h"
#include "core/util/error.h"

namespace quillet {

class SttUnavailableError : public Error {
  public:
    using Error::Error;
};

inline constexpr const char* STT_UNSUPPORTED_MESSAGE =
    "Local STT not supported on this platform. Apple Silicon Mac or Windows with NVIDIA 4GB+ "
    "VRAM required.";
inline constexpr const char* WARMUP_THREAD_NAME = "stt-local-warmup";

struct SttBackendFactories {
    // Whether this is macOS on an arm64 processor (the Apple-silicon backend is tried first).
    bool apple_silicon_host = false;
    // Each factory builds its backend or throws with the reason it cannot; empty = unavailable.
    std::function<std::unique_ptr<SttBackend>()> apple_silicon;
    std::function<std::unique_ptr<SttBackend>()> ctranslate2;
};

// Starts `body` on a new detached thread with the given name.
using ThreadStarter = std::function<void(const std::string& name, std::function<void()> body)>;
ThreadStarter detached_thread_starter();

class SttLocal {
  public:
    SttLocal(SttBackendFactories factories, Clock& clock,
             ThreadStarter start_thread = detached_thread_starter());

    // Recognises a whole audio file. `audio_duration` is accepted and not used.
    TranscriptionResult transcribe(std::string_view audio_bytes, const Config& config,
                                   double audio_duration = 0.0,
                                   const std::string& audio_format = "wav");
    // Starts the background preparation of the configured model and returns at once.
    void warm_up(const Config& config);

    // The backend of this process, resolved on first use and cached (a failure too: then
    // nullptr for the rest of the process).
    SttBackend* _resolve_backend();

  private:
    SttBackendFactories factories_;
    Clock& clock_;
    ThreadStarter start_thread_;
    std::once_flag resolved_;
    std::unique_ptr<SttBackend> backend_;
};

}  // namespace quillet
