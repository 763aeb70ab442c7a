#pragma once
// Re-encodes the recorder's WAV (mono, 16-bit, 16 kHz) as Ogg/Opus in memory with
// libsndfile's defaults, for a roughly tenfold smaller upload. Stateless: every call
// starts afresh, nothing touches the disk. Safe from any thread.
#include <string>
#include <string_view>

#include "core/util/error.h"

namespace quillet {

// The WAV is not the mono 16-bit 16 kHz PCM this operation accepts.
class AudioFormatError : public Error {
public:
    using Error::Error;
};

// libsndfile cannot be used here or was built without Ogg/Opus.
class EncoderUnavailableError : public Error {
public:
    using Error::Error;
};

// Any other failure while encoding.
class EncodingError : public Error {
public:
    using Error::Error;
};

std::string wav_bytes_to_ogg_opus(std::string_view wav_bytes);

namespace audio_compression_detail {
// The encoder with the libsndfile container/codec pair as a parameter, so that a format
// combination the library lacks can be exercised as "encoder unavailable".
std::string encode_pcm16(std::string_view wav_bytes, int sndfile_format);
// True when libsndfile can really write `sndfile_format` (a few milliseconds are encoded:
// sf_format_check alone accepts formats the build cannot write).
bool can_encode(int sndfile_format);
}  // namespace audio_compression_detail

}  // namespace quillet
