#pragma once
// The transcription service's three requests: POST /v1/transcribe (multipart "audio" plus
// the dictation headers), POST /v1/replay (JSON {raw_text, source_language}) and
// GET /health. Recognition, cleanup and translation go to the OpenAI-compatible upstream.
//
// Time: the desktop stops waiting for a dictation's reply after a time it works out from the
// recording's length (X-Audio-Duration), and a reply after that is a lost dictation. The
// upstream calls share what is left of that time, and cleanup or translation that would run
// past it gives way to the text as it stands.
//
// Keys: the caller's X-Groq-Key when present, otherwise the configured shared key (rate
// limited per client). Neither key, nor any audio or text, is ever logged or stored.
//
// Threading: the handlers run concurrently on the server's connection threads; the only
// shared state is the rate limiter (locked) and the transport (thread-safe by contract).
// The object must outlive the server whose routes it registered.
#include <string>

#include <nlohmann/json.hpp>

#include "core/net/http_server.h"
#include "core/util/clock.h"
#include "core/util/logging.h"
#include "service/rate_limiter.h"
#include "service/service_settings.h"
#include "service/upstream_api.h"

namespace quillet::service {

class TranscriptionService {
public:
    TranscriptionService(ServiceSettings settings, UpstreamTransport& transport, Clock& clock);

    // Adds the three routes with this service's body limits.
    void register_routes(net::HttpServer& server);

    net::ServerResponse transcribe(const net::ServerRequest& request);
    net::ServerResponse replay(const net::ServerRequest& request);
    net::ServerResponse health(const net::ServerRequest& request) const;

    const ServiceSettings& settings() const { return settings_; }

private:
    struct KeyChoice {
        std::string key;
        bool shared = false;
    };
    struct Shaped {
        std::string text;
        bool cleanup_applied = false;
        std::string cleanup_error;
        std::string translated_to;
        std::string translation_error;
    };

    // The key for this request, or an error reply (401 without any key, 429 over the
    // shared key's limit).
    std::optional<net::ServerResponse> choose_key(const net::ServerRequest& request,
                                                KeyChoice& choice);
    // Cleanup and translation of recognised text. With `fail_on_key` a rejected key is
    // thrown (replay: the language model is the whole job); otherwise every failure only
    // leaves its mark in the result.
    // `reply_by` is the monotonic time by which the caller must have the reply (infinity:
    // none); a model call that could not finish before it is not made.
    Shaped shape(const std::string& raw, const std::string& source_language, bool cleanup,
                 const std::string& prompt, const std::string& target, const KeyChoice& key,
                 bool fail_on_key, double reply_by);
    net::ServerResponse upstream_failure(const UpstreamError& e, const KeyChoice& key,
                                       const char* request_name);
    // The body both text replies share: the shaped text, what it was made from, and
    // what was done to it.
    static nlohmann::ordered_json reply_body(const Shaped& s, const std::string& raw,
                                             const std::string& language, long long latency_ms);

    ServiceSettings settings_;
    UpstreamApi upstream_;
    Clock& clock_;
    RateLimiter shared_limit_;
    logging::Logger log_;
};

}  // namespace quillet::service
