#pragma once
// Linux cue player: the synthesised tones through a PortAudio output stream on the
// default output device. play() only queues the cue; a worker thread opens one stream per
// cue (so cues may overlap) and closes it once it has drained.
//
// Threading: play() from any thread, returns at once. The worker makes every PortAudio
// call under the session lock shared with the recorder. The session outlives the player.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/audio/cue_player.h"
#include "core/audio/portaudio_session.h"
#include "core/util/logging.h"

namespace quillet {

class PortAudioCuePlayer final : public CuePlayer {
public:
    explicit PortAudioCuePlayer(PortAudioSession& session);
    ~PortAudioCuePlayer() override;
    PortAudioCuePlayer(const PortAudioCuePlayer&) = delete;
    PortAudioCuePlayer& operator=(const PortAudioCuePlayer&) = delete;

    void play(std::string_view name, bool sound_on = true) override;

    // For tests and diagnostics: cues whose stream started / played to the end / failed.
    std::size_t cues_started() const { return started_.load(); }
    std::size_t cues_finished() const { return finished_.load(); }
    std::size_t cues_failed() const { return failed_.load(); }

    struct Voice;  // one playing cue; read by PortAudio's callback

private:
    struct Cue {
        std::string name;
        std::vector<std::int16_t> samples;
    };
    void worker();
    void start_voice_locked(const Cue& cue);
    void reap_voices_locked(bool all);

    PortAudioSession& session_;
    logging::Logger log_;
    std::vector<Cue> cues_;  // synthesised once, at construction

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<const Cue*> queue_;
    bool stopping_ = false;

    std::vector<std::unique_ptr<Voice>> voices_;  // worker thread only
    std::atomic<std::size_t> started_{0};
    std::atomic<std::size_t> finished_{0};
    std::atomic<std::size_t> failed_{0};
    std::thread thread_;
};

}  // namespace quillet
