#include "platform/windows/audio_feedback.h"

// mmsystem.h needs the types windows.h declares, so windows.h comes first.
#include <windows.h>

#include <mmsystem.h>

#include "core/audio/audio_feedback.h"
#include "core/util/error.h"

namespace quillet::windows {

std::unique_ptr<CuePlayer> make_cue_player() {
    return std::make_unique<ThreadedWavCuePlayer>([](const std::string& wav) {
        // SND_MEMORY plays the image in place; without SND_ASYNC the call returns when the
        // tone has finished, which keeps the tones of one cue in order.
        if (!PlaySoundA(wav.data(), nullptr, SND_MEMORY | SND_NODEFAULT)) {
            throw Error("PlaySound failed");
        }
    });
}

}  // namespace quillet::windows
