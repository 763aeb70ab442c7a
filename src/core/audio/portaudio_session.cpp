/*
 * Keeps PortAudio initialised for the object's lifetime and stores a failure as text instead of
 * throwing; Pa_Terminate is called only to balance an initialisation that succeeded.
 */
#include "core/audio/portaudio_session.h"

#include <portaudio.h>

namespace quillet {

PortAudioSession::PortAudioSession() {
    PaError err = Pa_Initialize();
    if (err == paNoError) {
        initialised_ = true;
    } else {
        last_error_ = Pa_GetErrorText(err);
    }
}

PortAudioSession::~PortAudioSession() {
    std::lock_guard l(mu_);
    if (initialised_)
        Pa_Terminate();
}

std::string PortAudioSession::last_error() const {
    return last_error_;
}

std::string PortAudioSession::reinitialize() {
    if (initialised_)
        Pa_Terminate();
    initialised_ = false;
    // Advanced before the new attempt, so old streams count as void even when it fails.
    ++generation_;
    PaError err = Pa_Initialize();
    if (err != paNoError) {
        last_error_ = Pa_GetErrorText(err);
        return last_error_;
    }
    initialised_ = true;
    return {};
}

}  // namespace quillet
