#pragma once
// Any audio file the program meets (Ogg/Opus from the recorder, WAV, WebM/Opus from Chrome,
// MP4/AAC from Safari, ...) decoded with FFmpeg's libraries to 16 kHz mono float samples.
// The container is recognised from the content, never from the file name.
//
// Threading: reentrant.
#include <filesystem>
#include <vector>

#include "core/util/error.h"

namespace quillet::whisper {

inline constexpr int SAMPLE_RATE = 16000;

class AudioDecodeError : public Error {
  public:
    using Error::Error;
};

std::vector<float> decode_audio_file(const std::filesystem::path& path);

}  // namespace quillet::whisper
