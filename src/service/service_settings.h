#pragma once
// Settings of the transcription service: defaults, then a small JSON file, then environment
// variables (QUILLET_SERVICE_*), each later source overriding the earlier one key by key.
// The shared key is a secret: it is never logged and has no built-in value.
//
// Threading: plain values; load_service_settings() is a pure function of its inputs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/util/error.h"

namespace quillet::service {

class ServiceConfigError : public Error {
public:
    using Error::Error;
};

struct ServiceSettings {
    std::string bind_address = "127.0.0.1";
    uint16_t port = 8742;
    std::string tls_cert_file;  // both or neither; with both the service speaks HTTPS only
    std::string tls_key_file;

    std::string stt_url = "https://api.groq.com/openai/v1/audio/transcriptions";
    std::string stt_model = "whisper-large-v3-turbo";
    std::string llm_url = "https://api.groq.com/openai/v1/chat/completions";
    std::string llm_model = "llama-3.3-70b-versatile";
    double upstream_timeout_seconds = 120;

    // Used for callers that send no X-Groq-Key; empty: such callers get 401.
    std::string shared_key;
    // Requests per client (X-Device-ID, else address) per minute on the shared key; 0: no limit.
    unsigned shared_key_requests_per_minute = 30;

    size_t max_audio_bytes = 25 * 1024 * 1024;
    size_t max_text_bytes = 256 * 1024;
    unsigned max_connections = 64;
    unsigned read_timeout_seconds = 30;

    std::string latest_client_version = QUILLET_VERSION;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
EnvLookup process_environment();

// Defaults, then `file` when given (a JSON object; unknown keys are refused so that a typo
// does not silently fall back to a default), then the environment. Throws
// ServiceConfigError naming the key or file at fault.
ServiceSettings load_service_settings(const std::optional<std::filesystem::path>& file,
                                      const EnvLookup& env);

}  // namespace quillet::service
