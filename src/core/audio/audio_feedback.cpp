/*
 * Plays short named cues in two ways: by launching a player on a system sound file, or by playing
 * prepared WAV images on a background thread. Both ignore unknown names and swallow playback
 * failures, so dictation goes on without the sound. The threaded player tracks its running threads
 * under a mutex, joining finished ones at the next cue and the rest on destruction.
 */
#include "core/audio/audio_feedback.h"

#include "core/audio/cue_tones.h"

namespace quillet {

std::string SystemSoundCuePlayer::sound_file(std::string_view name) {
    if (name == "start")
        return "/System/Library/Sounds/Tink.aiff";
    if (name == "stop")
        return "/System/Library/Sounds/Pop.aiff";
    if (name == "lock")
        return "/System/Library/Sounds/Morse.aiff";
    if (name == "error")
        return "/System/Library/Sounds/Basso.aiff";
    return {};
}

void SystemSoundCuePlayer::play(std::string_view name, bool sound_on) {
    if (!sound_on)
        return;
    std::string path = sound_file(name);
    if (path.empty())
        return;
    try {
        if (!exists_(path))
            return;
        launch_(path);
    } catch (...) {
        // A cue is never worth an error.
    }
}

// The list is not changed after this, so playing threads can read their cue without the lock.
ThreadedWavCuePlayer::ThreadedWavCuePlayer(PlayWavFn play_wav) : play_wav_(std::move(play_wav)) {
    for (const char* name : {"start", "stop", "lock", "error"}) {
        cues_.push_back(Cue{name, cue_tones::wav_images_for(name)});
    }
}

// Each thread uses this object's members, and destroying an unjoined std::thread would terminate
// the process.
ThreadedWavCuePlayer::~ThreadedWavCuePlayer() {
    std::vector<Player> players;
    {
        std::lock_guard l(mu_);
        players.swap(players_);
    }
    for (auto& p : players)
        p.thread.join();
}

// The caller must hold mu_. Joining here hardly waits, since the flag is set as the thread's last
// step.
void ThreadedWavCuePlayer::reap_finished_locked() {
    for (auto it = players_.begin(); it != players_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = players_.erase(it);
        } else {
            ++it;
        }
    }
}

void ThreadedWavCuePlayer::play(std::string_view name, bool sound_on) {
    if (!sound_on)
        return;
    const Cue* cue = nullptr;
    for (const Cue& c : cues_) {
        if (c.name == name)
            cue = &c;
    }
    if (cue == nullptr)
        return;
    try {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard l(mu_);
        reap_finished_locked();
        std::thread t([this, cue, done] {
            try {
                for (const std::string& wav : cue->wavs)
                    play_wav_(wav);
            } catch (...) {
                // Playback failures end the cue silently.
            }
            // Reached after a failed playback too, so that thread is also reaped.
            done->store(true);
        });
        players_.push_back(Player{done, std::move(t)});
    } catch (...) {
        // No thread to play on: the cue is skipped.
    }
}

}  // namespace quillet
