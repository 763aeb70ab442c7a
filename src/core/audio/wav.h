#pragma once
// The one WAV layout the program produces and accepts: the canonical 44-byte RIFF/WAVE
// header (a 16-byte "fmt " chunk, then "data"), 16-bit signed little-endian PCM.
// Pure functions; safe from any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillet::wav {

inline constexpr std::size_t HEADER_SIZE = 44;

// Appends the canonical header for `data_bytes` bytes of mono 16-bit PCM at `rate`.
void append_header(std::string& out, int rate, std::uint32_t data_bytes);

// A whole mono 16-bit WAV file holding `samples`.
std::string build_pcm16(std::span<const std::int16_t> samples, int rate);

// What a WAV header says about its audio. `data` points into the parsed bytes.
struct Info {
    int format_tag = 0;  // 1 = PCM (WAVE_FORMAT_EXTENSIBLE is reported as its sub-format)
    int channels = 0;
    int sample_width = 0;  // bytes per sample of one channel
    int rate = 0;
    std::string_view data;
};

// Reads the RIFF chunks of a WAV file held in memory; nullopt when the bytes are not a
// WAV file with a "fmt " and a "data" chunk. A data chunk longer than the file is cut to
// what is there (recorders killed mid-write leave such files).
std::optional<Info> parse(std::string_view bytes);

}  // namespace quillet::wav
