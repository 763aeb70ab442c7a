#pragma once
// Writes a mono float signal into a real browser-style container with FFmpeg's own encoders
// (WebM/Opus as Chrome records it, MP4/AAC as Safari does), so the decoder is tested on
// files made the way the phone companion's uploads are made.
#include <filesystem>
#include <string>
#include <vector>

namespace quillet::whisper::testing {

struct ContainerFormat {
    std::string muxer;    // "webm", "mp4"
    std::string encoder;  // "libopus", "aac"
    int sample_rate;      // the encoder's rate; the signal is given at this rate
};

// Throws std::runtime_error with FFmpeg's message when anything fails.
void write_container(const std::filesystem::path& path, const ContainerFormat& format,
                     const std::vector<float>& samples);

}  // namespace quillet::whisper::testing
