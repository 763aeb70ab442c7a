#pragma once
// macOS cue player: the system's own sounds through `afplay`, started and not waited for
// (the logic lives in SystemSoundCuePlayer).
#include <memory>

#include "core/audio/cue_player.h"

namespace quillet::mac {

std::unique_ptr<CuePlayer> make_cue_player();

}  // namespace quillet::mac
