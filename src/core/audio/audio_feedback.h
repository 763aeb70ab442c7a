#pragma once
// The platform-independent halves of the cue players. The platform members supply only
// the system call: macOS starts `afplay` on a system sound file, Windows plays an
// in-memory WAV with PlaySound (see src/platform/<os>/audio_feedback.*).
//
// Threading: play() may be called from any thread and returns at once.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/audio/cue_player.h"

namespace quillet {

// Plays the system's own sound file for a cue by starting a player process that nobody
// waits for.
class SystemSoundCuePlayer final : public CuePlayer {
public:
    using ExistsFn = std::function<bool(const std::string& path)>;
    // Starts the player on the file and returns at once; failures are swallowed inside.
    using LaunchFn = std::function<void(const std::string& path)>;

    SystemSoundCuePlayer(ExistsFn exists, LaunchFn launch)
        : exists_(std::move(exists)), launch_(std::move(launch)) {}
    void play(std::string_view name, bool sound_on = true) override;

    // The sound file of a cue, or an empty string for a name that is not a cue.
    static std::string sound_file(std::string_view name);

private:
    ExistsFn exists_;
    LaunchFn launch_;
};

// Plays the synthesised tones of a cue, one WAV image after another, on a thread of its
// own per cue; cues may overlap.
class ThreadedWavCuePlayer final : public CuePlayer {
public:
    // Plays one whole WAV image and returns when it has finished (PlaySound with
    // SND_MEMORY on Windows). May throw; the cue's thread then ends quietly.
    using PlayWavFn = std::function<void(const std::string& wav_image)>;

    explicit ThreadedWavCuePlayer(PlayWavFn play_wav);
    // Waits for cues still playing (they are a fraction of a second long).
    ~ThreadedWavCuePlayer() override;
    void play(std::string_view name, bool sound_on = true) override;

private:
    struct Cue {
        std::string name;
        std::vector<std::string> wavs;
    };
    struct Player {
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };
    void reap_finished_locked();

    PlayWavFn play_wav_;
    std::vector<Cue> cues_;  // synthesised once, at construction
    std::mutex mu_;
    std::vector<Player> players_;
};

}  // namespace quillet
