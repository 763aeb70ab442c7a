/*
 * Turns a WAV held in memory into Ogg/Opus bytes by letting libsndfile write to a growable string
 * through five callbacks. The input is parsed and checked against the one accepted format, its
 * bytes become samples, and those are written out in a single call. When that fails, a short trial
 * encode of silence decides whether the codec or this input is to blame, and the exception type
 * carries the answer.
 */
#include "core/audio/audio_compression.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <sndfile.h>

#include "core/audio/wav.h"
#include "core/util/logging.h"

namespace quillet {
namespace {

constexpr int EXPECTED_RATE = 16000;

// A growable in-memory file for libsndfile's virtual I/O.
struct MemoryFile {
    // The position is separate from the size and may lie past the end after a seek; reads and
    // writes each handle that case.
    std::string bytes;
    sf_count_t pos = 0;
};

sf_count_t mem_len(void* user) {
    return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size());
}

// Any whence other than SEEK_SET and SEEK_CUR counts from the end. A target before byte 0 returns
// -1 and leaves the position as it was.
sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
    auto* f = static_cast<MemoryFile*>(user);
    sf_count_t base = whence == SEEK_SET   ? 0
                      : whence == SEEK_CUR ? f->pos
                                           : static_cast<sf_count_t>(f->bytes.size());
    sf_count_t next = base + offset;
    if (next < 0)
        return -1;
    f->pos = next;
    return f->pos;
}

sf_count_t mem_read(void* ptr, sf_count_t count, void* user) {
    auto* f = static_cast<MemoryFile*>(user);
    auto size = static_cast<sf_count_t>(f->bytes.size());
    if (f->pos >= size || count <= 0)
        return 0;
    // Clips the read to what is left: with 10 bytes, position 8 and a count of 4, it copies 2, and
    // the next read returns 0.
    sf_count_t n = std::min(count, size - f->pos);
    std::memcpy(ptr, f->bytes.data() + f->pos, static_cast<std::size_t>(n));
    f->pos += n;
    return n;
}

sf_count_t mem_write(const void* ptr, sf_count_t count, void* user) {
    auto* f = static_cast<MemoryFile*>(user);
    if (count <= 0)
        return 0;
    auto end = static_cast<std::size_t>(f->pos + count);
    // Grows only when the write passes the end, so a write after seeking back overwrites in place.
    // A gap is filled with zeros: size 4, position 10 and count 2 give size 12, with bytes 4 to 9
    // zero.
    if (end > f->bytes.size())
        f->bytes.resize(end);
    std::memcpy(f->bytes.data() + f->pos, ptr, static_cast<std::size_t>(count));
    f->pos += count;
    return count;
}

sf_count_t mem_tell(void* user) {
    return static_cast<MemoryFile*>(user)->pos;
}

SF_VIRTUAL_IO memory_io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = mem_len;
    io.seek = mem_seek;
    io.read = mem_read;
    io.write = mem_write;
    io.tell = mem_tell;
    return io;
}

// Writes samples into an in-memory file of the given format. Returns libsndfile's error
// text, empty on success; `opened` tells whether the library accepted the format at all.
std::string write_samples(MemoryFile& out, const std::vector<short>& samples, int rate, int format,
                          bool& opened) {
    SF_VIRTUAL_IO io = memory_io();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = format;
    SNDFILE* sf = sf_open_virtual(&io, SFM_WRITE, &info, &out);
    opened = sf != nullptr;
    // With no handle to ask, the null argument fetches the error of the failed open.
    if (!sf)
        return sf_strerror(nullptr);
    std::string error;
    if (!samples.empty()) {
        sf_count_t written =
            sf_write_short(sf, samples.data(), static_cast<sf_count_t>(samples.size()));
        if (written != static_cast<sf_count_t>(samples.size()))
            error = sf_strerror(sf);
    }
    // Closing flushes what the encoder still holds, so its failure means an incomplete file. An
    // earlier write error is kept, being closer to the cause.
    if (sf_close(sf) != 0 && error.empty())
        error = "libsndfile could not finish the file";
    return error;
}

std::vector<short> decode_pcm16(std::string_view data) {
    // WAV samples are little-endian: bytes 00 80 become 0x8000, which is -32768. The halved size
    // drops an odd last byte.
    std::vector<short> samples(data.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        auto lo = static_cast<unsigned char>(data[2 * i]);
        auto hi = static_cast<unsigned char>(data[2 * i + 1]);
        samples[i] = static_cast<short>(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
    return samples;
}

}  // namespace

namespace audio_compression_detail {

// Success needs an accepted format, a clean write and close, and at least one output byte. The
// probe is 16000 / 50 = 320 samples.
bool can_encode(int sndfile_format) {
    MemoryFile probe;
    std::vector<short> silence(EXPECTED_RATE / 50, 0);  // 20 ms
    bool opened = false;
    std::string error = write_samples(probe, silence, EXPECTED_RATE, sndfile_format, opened);
    return opened && error.empty() && !probe.bytes.empty();
}

// The checks run in order and the first mismatch is the one reported. Nothing is resampled or
// mixed down, so the caller must supply the exact format.
std::string encode_pcm16(std::string_view wav_bytes, int sndfile_format) {
    auto info = wav::parse(wav_bytes);
    if (!info)
        throw AudioFormatError("Expected a WAV file, got data that is not RIFF/WAVE");
    if (info->channels != 1) {
        throw AudioFormatError(fmt::format("Expected mono audio, got {} channels", info->channels));
    }
    if (info->sample_width != 2) {
        throw AudioFormatError(
            fmt::format("Expected 16-bit samples, got {}-bit", info->sample_width * 8));
    }
    if (info->rate != EXPECTED_RATE) {
        throw AudioFormatError(fmt::format("Expected 16 kHz sample rate, got {} Hz", info->rate));
    }
    if (info->format_tag != 1) {
        throw AudioFormatError(
            fmt::format("Expected PCM audio, got WAV format tag {}", info->format_tag));
    }
    std::vector<short> samples = decode_pcm16(info->data);

    MemoryFile out;
    bool opened = false;
    std::string error = write_samples(out, samples, info->rate, sndfile_format, opened);
    if (!error.empty()) {
        // A failed open usually means the library lacks the codec; the probe tells that
        // apart from a failure of this particular input.
        if (!opened || !can_encode(sndfile_format)) {
            throw EncoderUnavailableError(
                fmt::format("libsndfile cannot write Ogg/Opus here: {}", error));
        }
        throw EncodingError(fmt::format("Ogg/Opus encoding failed: {}", error));
    }
    // Keeps the logged ratio finite if the output is empty. For example, 32044 B in and 3200 B out
    // logs 10.0x.
    std::size_t divisor = std::max<std::size_t>(out.bytes.size(), 1);
    logging::get("audio_compression")
        ->debug("Encoded WAV ({} B) -> OGG/Opus ({} B) — {:.1f}x compression", wav_bytes.size(),
                out.bytes.size(),
                static_cast<double>(wav_bytes.size()) / static_cast<double>(divisor));
    // A member of a local is not moved implicitly; without std::move the whole encoded file would
    // be copied.
    return std::move(out.bytes);
}

}  // namespace audio_compression_detail

std::string wav_bytes_to_ogg_opus(std::string_view wav_bytes) {
    return audio_compression_detail::encode_pcm16(wav_bytes, SF_FORMAT_OGG | SF_FORMAT_OPUS);
}

}  // namespace quillet
