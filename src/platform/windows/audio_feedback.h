#pragma once
// Windows cue player: the synthesised tones, each played from memory with PlaySound on a
// thread of its own per cue (the logic lives in ThreadedWavCuePlayer).
#include <memory>

#include "core/audio/cue_player.h"

namespace quillet::windows {

std::unique_ptr<CuePlayer> make_cue_player();

}  // namespace quillet::windows
