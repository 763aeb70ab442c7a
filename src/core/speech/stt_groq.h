#pragma once
// The client of the transcription service: `transcribe` uploads one recording and gets back
// the recognised, cleaned-up (and optionally translated) text; `replay` sends a stored raw
// transcript back through cleanup and translation only. The service's JSON reply is returned
// whole as a TranscriptionResult, unknown members included.
//
// The client reports and never retries; it caches and writes nothing, so a failed call leaves
// no state behind. Errors, by kind:
//   AuthenticationError       status 401, with the service's message
//   net::HttpStatusError      any other status of 400 or above (status and body)
//   net::ConnectError         no connection (lookup, refused, connect time-out, TLS)
//   net::TimeoutError         connected, but the reply did not come in time
//   net::TransportError       the connection broke off mid-reply (base of the two above)
//   net::ParseError           a success reply that is not a JSON object
//
// Ownership and threading: main creates one SttGroq over the process's HttpClient and passes
// it by reference; transcribe and replay may run at the same time on different threads.
#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/net/http_client.h"
#include "core/settings/config.h"
#include "core/speech/transcription_result.h"
#include "core/util/error.h"
#include "core/util/os_kind.h"

namespace quillet {

class AuthenticationError : public Error {
  public:
    using Error::Error;
};

// "windows", "mac" or "linux".
std::string _get_platform(OsKind os = host_os());

// The `X-Audio-Duration` value ("4.250"), or empty when no header is sent (duration <= 0).
std::string format_audio_duration(double seconds);
// Whole seconds of 30 + 2 x duration, at least 30.
int transcribe_timeout_seconds(double audio_duration);

// Whisper reads a prompt of 224 tokens, some 900 characters, and every header counts against
// the service's header limit (16 KiB in ours, 8 KiB a line behind common proxies): a long
// word list sent whole failed every dictation instead of helping it. At most this many bytes
// of the vocabulary prompt are sent: its first words, whole, and the closing period.
inline constexpr std::size_t MAX_VOCABULARY_PROMPT_BYTES = 3000;
inline constexpr int WHISPER_PROMPT_CHARACTERS = 900;
std::string fit_vocabulary_prompt(const std::string& prompt);

class SttGroq {
  public:
    // Builds the vocabulary prompt from Config "custom_words" (empty: no X-Vocab header).
    using VocabularyPrompt = std::function<std::string(const Config&)>;

    SttGroq(net::HttpClient& http, std::string device_id, VocabularyPrompt vocabulary_prompt,
            OsKind os = host_os());

    TranscriptionResult transcribe(const std::string& audio_bytes, const Config& config,
                                   const std::string& custom_prompt = {}, bool cleanup = true,
                                   std::string_view audio_format = "wav",
                                   double audio_duration = 0.0);

    TranscriptionResult replay(const std::string& raw_text, const Config& config,
                               const std::string& custom_prompt = {}, bool cleanup = true);

    static constexpr double REPLAY_TIMEOUT = 60.0;

  private:
    net::HttpClient& http_;
    std::string device_id_;
    VocabularyPrompt vocabulary_prompt_;
    OsKind os_;
    std::atomic<bool> vocabulary_cut_told_{false};  // said once per process, not per dictation
};

}  // namespace quillet
