#pragma once
// Short audio cues: "start", "stop", "lock", "error". One member per platform; the
// dictation core is given one at start-up.
//
// Threading: play() may be called from any thread and returns at once; it never reports
// an error. Unknown names, and any name while sound_on is false, play nothing.
#include <string_view>

namespace quillet {

class CuePlayer {
public:
    virtual ~CuePlayer() = default;
    virtual void play(std::string_view name, bool sound_on = true) = 0;
};

}  // namespace quillet
