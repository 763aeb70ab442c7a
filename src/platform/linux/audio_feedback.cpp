/*
 * Plays short cues through PortAudio, with one mono output stream per cue. The caller's thread
 * only appends a cue pointer to a queue guarded by mu_; the worker swaps the queue out, releases
 * mu_, then takes the session lock to open new streams and close drained ones. PortAudio's
 * callback copies samples from the Voice it was given, so a Voice must outlive its stream.
 */
#include "platform/linux/audio_feedback.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <portaudio.h>

#include "core/audio/cue_tones.h"

namespace quillet {

struct PortAudioCuePlayer::Voice {
    const std::vector<std::int16_t>* samples = nullptr;
    std::size_t pos = 0;  // audio thread only
    PaStream* stream = nullptr;
    std::uint64_t generation = 0;
};

namespace {

// Runs on PortAudio's audio thread, so it takes no lock and allocates nothing. With 1000 samples
// and 256 frames per call, the fourth call copies the last 232, zeroes 24 frames and returns
// paComplete.
int fill(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
         PaStreamCallbackFlags, void* user) {
    auto* v = static_cast<PortAudioCuePlayer::Voice*>(user);
    auto* out = static_cast<std::int16_t*>(output);
    const auto& s = *v->samples;
    std::size_t n = std::min<std::size_t>(frames, s.size() - v->pos);
    std::memcpy(out, s.data() + v->pos, n * sizeof(std::int16_t));
    std::memset(out + n, 0, (frames - n) * sizeof(std::int16_t));
    v->pos += n;
    return v->pos >= s.size() ? paComplete : paContinue;
}

}  // namespace

PortAudioCuePlayer::PortAudioCuePlayer(PortAudioSession& session)
    : session_(session), log_(logging::get("audio_feedback")) {
    for (const char* name : {"start", "stop", "lock", "error"}) {
        cues_.push_back(Cue{name, cue_tones::samples_for(name)});
    }
    // Started last, because the worker uses the other members and queued pointers refer into
    // cues_, which must not change from here on.
    thread_ = std::thread([this] { worker(); });
}

PortAudioCuePlayer::~PortAudioCuePlayer() {
    {
        std::lock_guard l(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void PortAudioCuePlayer::play(std::string_view name, bool sound_on) {
    if (!sound_on)
        return;
    // An unknown name matches nothing and is dropped silently.
    for (const Cue& cue : cues_) {
        if (cue.name != name)
            continue;
        {
            std::lock_guard l(mu_);
            queue_.push_back(&cue);
        }
        cv_.notify_one();
        return;
    }
}

void PortAudioCuePlayer::start_voice_locked(const Cue& cue) {
    if (!session_.ready()) {
        ++failed_;
        return;
    }
    // Heap-allocated so the address handed to the callback stays valid when voices_ grows.
    auto voice = std::make_unique<Voice>();
    voice->samples = &cue.samples;
    PaStream* stream = nullptr;
    PaError err = Pa_OpenDefaultStream(&stream, 0, 1, paInt16, cue_tones::TONE_RATE,
                                       paFramesPerBufferUnspecified, fill, voice.get());
    if (err == paNoError) {
        err = Pa_StartStream(stream);
        if (err != paNoError)
            Pa_CloseStream(stream);
    }
    if (err != paNoError) {
        ++failed_;
        log_->debug("Cue \"{}\" not played: {}", cue.name, Pa_GetErrorText(err));
        return;
    }
    voice->stream = stream;
    // Remembers which library initialisation the stream belongs to, so reaping can tell when the
    // handle has become void.
    voice->generation = session_.generation();
    voices_.push_back(std::move(voice));
    ++started_;
}

void PortAudioCuePlayer::reap_voices_locked(bool all) {
    for (auto it = voices_.begin(); it != voices_.end();) {
        Voice& v = **it;
        // A re-initialised library has closed the stream already; never touch it again.
        bool void_stream = v.generation != session_.generation() || !session_.ready();
        // Pa_IsStreamActive gives 1 while playing, 0 once drained and a negative error code; an
        // error counts as drained, so the voice is not kept forever.
        bool drained = void_stream || Pa_IsStreamActive(v.stream) != 1;
        if (!drained && !all) {
            ++it;
            continue;
        }
        if (!void_stream) {
            if (!drained)
                Pa_AbortStream(v.stream);
            Pa_CloseStream(v.stream);
            if (drained)
                ++finished_;
        }
        it = voices_.erase(it);
    }
}

void PortAudioCuePlayer::worker() {
    std::unique_lock l(mu_);
    while (true) {
        if (voices_.empty()) {
            cv_.wait(l, [this] { return stopping_ || !queue_.empty(); });
        } else {
            // Poll for drained streams while any cue plays.
            cv_.wait_for(l, std::chrono::milliseconds(20),
                         [this] { return stopping_ || !queue_.empty(); });
        }
        std::deque<const Cue*> pending;
        // Taking the whole queue lets mu_ go before the slow device calls, so play() does not wait
        // for them.
        pending.swap(queue_);
        bool stopping = stopping_;
        l.unlock();
        {
            auto pa = session_.lock();
            for (const Cue* cue : pending)
                start_voice_locked(*cue);
            // When stopping, this also aborts cues still playing, including those just started.
            reap_voices_locked(stopping);
        }
        l.lock();
        if (stopping)
            return;
    }
}

}  // namespace quillet
