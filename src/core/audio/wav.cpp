/*
 * Writes and reads WAV bytes through small little-endian helpers, so the result does not depend on
 * the host's byte order. Building writes the header first, since its sizes follow from the sample
 * count, then appends the samples. Parsing walks the chunks in file order, keeps the format fields
 * and returns at the first "data" chunk, so later chunks are not looked at.
 */
#include "core/audio/wav.h"

#include <algorithm>

namespace quillet::wav {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// Does no bounds check: the caller must know that four bytes exist at `at`.
std::uint32_t get_u32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

std::uint16_t get_u16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      (static_cast<unsigned char>(b[at + 1]) << 8));
}

constexpr int FORMAT_EXTENSIBLE = 0xFFFE;

}  // namespace

void append_header(std::string& out, int rate, std::uint32_t data_bytes) {
    out.append("RIFF");
    // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36; 32000 data bytes give
    // 32036.
    put_u32(out, 36 + data_bytes);
    out.append("WAVE");
    out.append("fmt ");
    put_u32(out, 16);
    put_u16(out, 1);  // PCM
    put_u16(out, 1);  // mono
    put_u32(out, static_cast<std::uint32_t>(rate));
    put_u32(out, static_cast<std::uint32_t>(rate) * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    out.append("data");
    put_u32(out, data_bytes);
}

std::string build_pcm16(std::span<const std::int16_t> samples, int rate) {
    std::string out;
    out.reserve(HEADER_SIZE + samples.size() * 2);
    append_header(out, rate, static_cast<std::uint32_t>(samples.size() * 2));
    for (std::int16_t s : samples)
        put_u16(out, static_cast<std::uint16_t>(s));
    return out;
}

// Format, channels and width are reported as found, not checked against what append_header writes.
std::optional<Info> parse(std::string_view b) {
    if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") {
        return std::nullopt;
    }
    Info info;
    bool have_fmt = false;
    std::size_t at = 12;
    // Each pass needs a whole 8-byte chunk header, which also keeps `body` within the buffer for
    // the subtraction below.
    while (at + 8 <= b.size()) {
        std::string_view id = b.substr(at, 4);
        std::uint64_t size = get_u32(b, at + 4);
        std::size_t body = at + 8;
        if (id == "fmt ") {
            if (size < 16 || body + 16 > b.size())
                return std::nullopt;
            info.format_tag = get_u16(b, body);
            info.channels = get_u16(b, body + 2);
            info.rate = static_cast<int>(get_u32(b, body + 4));
            int bits = get_u16(b, body + 14);
            // Rounds up to whole bytes: 12 bits give 2, 24 give 3.
            info.sample_width = (bits + 7) / 8;
            // The sub-format's tag sits 24 bytes into the chunk; if the chunk is too short for it,
            // the extensible tag stays.
            if (info.format_tag == FORMAT_EXTENSIBLE && size >= 40 && body + 26 <= b.size()) {
                info.format_tag = get_u16(b, body + 24);
            }
            have_fmt = true;
        } else if (id == "data") {
            if (!have_fmt)
                return std::nullopt;
            std::size_t len =
                static_cast<std::size_t>(std::min<std::uint64_t>(size, b.size() - body));
            info.data = b.substr(body, len);
            return info;
        }
        // Chunks are padded to an even length.
        at = body + static_cast<std::size_t>(size) + (size & 1);
    }
    return std::nullopt;
}

}  // namespace quillet::wav
