#include "service/transcription_service.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/speech/stt_groq.h"
#include "core/util/text.h"
#include "service/request_headers.h"
#include "core/text/llm_providers.h"
#include "service/service_prompts.h"

namespace quillet::service {
namespace {

using Json = nlohmann::ordered_json;
using net::ServerRequest;
using net::ServerResponse;

// Room for the multipart framing around the audio itself.
constexpr size_t MULTIPART_OVERHEAD = 64 * 1024;

// These strings are part of the reply format: they appear as cleanup_error and translation_error
// in a 200 body and as the code of a 502. The return after the switch covers a value outside the
// enum.
const char* failure_code(UpstreamError::Kind kind) {
    switch (kind) {
        case UpstreamError::Kind::RateLimited: return "rate_limited";
        case UpstreamError::Kind::Unauthorized: return "invalid_api_key";
        case UpstreamError::Kind::Unreachable: return "upstream_unreachable";
        case UpstreamError::Kind::Rejected: return "upstream_rejected";
        case UpstreamError::Kind::Failed: return "upstream_error";
    }
    return "upstream_error";
}

// The file name the upstream sees; it guesses the format from the extension, so keep the
// client's when it is a plain name and fall back on the content type.
std::string upload_name(const net::UploadedFile& file) {
    const std::string& n = file.filename;
    // The dot is required because the extension is what counts: "memo.ogg" is kept, while "memo"
    // and "my memo.ogg" are replaced. The character list also keeps slashes and quotes out of the
    // name.
    bool plain = !n.empty() && n.size() <= 64 && n.find('.') != std::string::npos;
    for (char ch : n) {
        plain = plain && ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                          (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' || ch == '_');
    }
    if (plain) return n;
    return text::starts_with(file.content_type, "audio/ogg") ? "audio.ogg" : "audio.wav";
}

// Lets "pt-br" and "pt" compare as the same language; a code without a dash is returned whole.
std::string base_language(const std::string& code) { return code.substr(0, code.find('-')); }

constexpr double NO_DEADLINE = std::numeric_limits<double>::infinity();
// Kept back from the caller's wait for sending the reply itself.
constexpr double REPLY_MARGIN_SECONDS = 2.0;

// When the desktop stops waiting for a dictation sent `started` (monotonic): it waits as long
// as its own client computes from X-Audio-Duration, counted from the end of its upload,
// which is about when the handler starts. Without the header (another client) there is no
// deadline but each call's own time-out.
double reply_deadline(const ServerRequest& request, double started) {
    auto header = request.header("X-Audio-Duration");
    if (!header) return NO_DEADLINE;
    char* end = nullptr;
    const double seconds = std::strtod(header->c_str(), &end);
    if (end == header->c_str() || !std::isfinite(seconds) || seconds <= 0) return NO_DEADLINE;
    return started + transcribe_timeout_seconds(seconds) - REPLY_MARGIN_SECONDS;
}

}  // namespace

// The later initialisers read settings_, not the parameter, which has been moved from, so
// settings_ must be initialised before upstream_ and shared_limit_.
TranscriptionService::TranscriptionService(ServiceSettings settings, UpstreamTransport& transport,
                                           Clock& clock)
    : settings_(std::move(settings)),
      upstream_(settings_, transport),
      clock_(clock),
      shared_limit_(clock, settings_.shared_key_requests_per_minute),
      log_(logging::get("service")) {}

// The handlers capture this, so the service must outlive the server's use of them. The form route
// allows the audio limit plus framing, 25 MiB + 64 KiB by default, which is why transcribe() tests
// the audio's own size again.
void TranscriptionService::register_routes(net::HttpServer& server) {
    server.add_route({"POST", "/v1/transcribe", net::BodyKind::Form,
                      settings_.max_audio_bytes + MULTIPART_OVERHEAD,
                      [this](const ServerRequest& r) { return transcribe(r); }});
    server.add_route({"POST", "/v1/replay", net::BodyKind::Raw, settings_.max_text_bytes,
                      [this](const ServerRequest& r) { return replay(r); }});
    server.add_route({"GET", "/health", net::BodyKind::None, 0,
                      [this](const ServerRequest& r) { return health(r); }});
}

std::optional<ServerResponse> TranscriptionService::choose_key(const ServerRequest& request,
                                                             KeyChoice& choice) {
    std::string own = text::trim(request.header("X-Groq-Key").value_or(""));
    // A key is one word of visible ASCII. A line break would be refused by the HTTP client
    // and reported as an unreachable upstream, and a comma is two headers folded into one.
    const bool malformed = std::any_of(own.begin(), own.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u >= 0x7f || c == ',';
    });
    if (malformed) {
        return ServerResponse::error(
            401, "invalid_api_key",
            {{"message",
              "Your Groq API key contains a space, a line break or another character keys "
              "never have. Enter it again in Quillet's settings "
              "(https://console.groq.com/keys)."}});
    }
    if (!own.empty()) {
        choice = {own, false};
        return std::nullopt;
    }
    if (settings_.shared_key.empty()) {
        return ServerResponse::error(
            401, "missing_api_key",
            {{"message",
              "No Groq API key was sent. Add your free Groq API key in Quillet's settings "
              "(get one at https://console.groq.com/keys)."}});
    }
    std::string client = text::trim(request.header("X-Device-ID").value_or(""));
    if (client.empty() || client.size() > 128) client = "addr:" + request.peer_address;
    if (!shared_limit_.allow(client)) {
        log_->warn("Shared-key rate limit reached for a client ({} per minute)",
                   settings_.shared_key_requests_per_minute);
        ServerResponse r = ServerResponse::error(
            429, "rate_limited",
            {{"message",
              "Too many dictations on the team's shared key. Wait a minute, or add your own "
              "free Groq API key in Quillet's settings."}});
        r.headers.emplace_back("Retry-After", "60");
        return r;
    }
    choice = {settings_.shared_key, true};
    return std::nullopt;
}

TranscriptionService::Shaped TranscriptionService::shape(const std::string& raw,
                                                         const std::string& source_language,
                                                         bool cleanup, const std::string& prompt,
                                                         const std::string& target,
                                                         const KeyChoice& key, bool fail_on_key,
                                                         double reply_by) {
    Shaped s;
    s.text = raw;
    if (text::trim(raw).empty()) return s;
    if (cleanup) {
        std::string system = text::trim(prompt);
        if (system.empty()) system = CLEANUP_PROMPT;
        try {
            std::string out = strip_wrapper(upstream_.chat(system, wrap_transcript(raw), key.key,
                                                           reply_by - clock_.monotonic()));
            if (!out.empty()) s.text = out;
            s.cleanup_applied = true;
        } catch (const UpstreamError& e) {
            if (fail_on_key && e.kind == UpstreamError::Kind::Unauthorized) throw;
            s.cleanup_error = failure_code(e.kind);
            log_->warn("Cleanup failed, returning the raw text: {}", e.what());
        }
    }
    if (!target.empty() && target != "auto" &&
        base_language(target) != base_language(source_language)) {
        try {
            std::string out = strip_wrapper(
                upstream_.chat(translation_prompt(target), wrap_transcript(s.text), key.key,
                               reply_by - clock_.monotonic()));
            if (!out.empty()) {
                s.text = out;
                s.translated_to = target;
            }
        } catch (const UpstreamError& e) {
            if (fail_on_key && e.kind == UpstreamError::Kind::Unauthorized) throw;
            s.translation_error = failure_code(e.kind);
            // The desktop reacts to a refusal for load through cleanup_error alone.
            if (e.kind == UpstreamError::Kind::RateLimited && s.cleanup_error.empty()) {
                s.cleanup_error = "rate_limited";
            }
            log_->warn("Translation to {} failed, returning the untranslated text: {}", target,
                       e.what());
        }
    }
    return s;
}

// Turns a failure that ends the request into the client's reply. The exception's text goes to the
// log, and the client gets fixed wording. key.shared decides the advice for a rejected key, since
// a user cannot correct the shared one.
ServerResponse TranscriptionService::upstream_failure(const UpstreamError& e, const KeyChoice& key,
                                                    const char* request_name) {
    log_->warn("{} failed: {}", request_name, e.what());
    switch (e.kind) {
        case UpstreamError::Kind::Unauthorized:
            return ServerResponse::error(
                401, "invalid_api_key",
                {{"message", key.shared
                                 ? "The service's shared Groq API key was rejected. Add your "
                                   "own Groq API key in Quillet's settings, or tell the "
                                   "service's administrator."
                                 : "Your Groq API key was rejected. Check the Groq API key in "
                                   "Quillet's settings (https://console.groq.com/keys)."}});
        case UpstreamError::Kind::RateLimited: {
            ServerResponse r = ServerResponse::error(
                429, "rate_limited",
                {{"message", "The speech service's rate limit was reached. Wait a moment and "
                             "try again."}});
            r.headers.emplace_back("Retry-After", "30");
            return r;
        }
        case UpstreamError::Kind::Rejected:
            return ServerResponse::error(
                400, "upstream_rejected",
                {{"message", "The speech service could not process this request."}});
        case UpstreamError::Kind::Unreachable:
        case UpstreamError::Kind::Failed: break;
    }
    // Unreachable and Failed share the status and the wording; the code tells them apart,
    // "upstream_unreachable" or "upstream_error".
    return ServerResponse::error(502, failure_code(e.kind),
                               {{"message", "The speech service is not answering properly. "
                                            "Try again in a moment."}});
}

ServerResponse TranscriptionService::transcribe(const ServerRequest& request) {
    double t0 = clock_.monotonic();
    bool cleanup;
    std::string language, target, prompt, vocab;
    try {
        cleanup = cleanup_header(request.header("X-Cleanup"));
        language = language_header(request.header("X-Language"), "X-Language");
        if (language == "auto") language.clear();
        target = language_header(request.header("X-Target-Language"), "X-Target-Language");
        if (target == "off") target.clear();
        if (auto h = request.header("X-Custom-Prompt")) prompt = decode_base64_text(*h, "X-Custom-Prompt");
        if (auto h = request.header("X-Vocab")) vocab = text::trim(decode_base64_text(*h, "X-Vocab"));
    } catch (const BadRequest& e) {
        return ServerResponse::error(400, e.what());
    }
    const net::UploadedFile* audio = nullptr;
    net::UploadedFile plain_field;
    if (auto it = request.files.find("audio"); it != request.files.end()) {
        audio = &it->second;
    } else if (auto f = request.form.find("audio"); f != request.form.end()) {
        plain_field.data = f->second;
        audio = &plain_field;
    }
    if (!audio) return ServerResponse::error(400, "Multipart field \"audio\" is missing");
    if (audio->data.empty()) return ServerResponse::error(400, "The audio is empty");
    if (audio->data.size() > settings_.max_audio_bytes) {
        return ServerResponse::error(413, "The audio is larger than this service accepts");
    }

    KeyChoice key;
    if (auto refused = choose_key(request, key)) return *refused;

    const double reply_by = reply_deadline(request, t0);
    Recognition rec;
    try {
        rec = upstream_.transcribe(audio->data, upload_name(*audio),
                                   audio->content_type.empty() ? "application/octet-stream"
                                                               : audio->content_type,
                                   language, vocab, key.key, reply_by - clock_.monotonic());
    } catch (const UpstreamError& e) {
        return upstream_failure(e, key, "Recognition");
    }
    std::string spoken = !language.empty() ? language : language_code(rec.language);
    if (spoken.empty()) spoken = "unknown";
    Shaped s = shape(rec.text, spoken, cleanup, prompt, target, key, false, reply_by);

    auto latency = static_cast<long long>(std::llround((clock_.monotonic() - t0) * 1000.0));
    const Json out = reply_body(s, rec.text, spoken, latency);
    log_->info("Transcribed {} bytes (language={}, cleanup={}, target={}) -> {} words in {} ms",
               audio->data.size(), spoken, s.cleanup_applied, target.empty() ? "-" : target,
               out["word_count"].get<int>(), latency);
    return ServerResponse::json(200, out);
}

ServerResponse TranscriptionService::replay(const ServerRequest& request) {
    double t0 = clock_.monotonic();
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        return ServerResponse::error(400, "The body must be a JSON object");
    }
    if (!body.contains("raw_text") || !body["raw_text"].is_string()) {
        return ServerResponse::error(400, "raw_text must be a string");
    }
    std::string raw = body["raw_text"].get<std::string>();
    bool cleanup;
    std::string source, target, prompt;
    try {
        std::optional<std::string> src;
        if (body.contains("source_language") && body["source_language"].is_string()) {
            src = body["source_language"].get<std::string>();
        }
        source = language_header(src, "source_language");
        if (source.empty()) source = "en";
        cleanup = cleanup_header(request.header("X-Cleanup"));
        target = language_header(request.header("X-Target-Language"), "X-Target-Language");
        if (target == "off") target.clear();
        if (auto h = request.header("X-Custom-Prompt")) prompt = decode_base64_text(*h, "X-Custom-Prompt");
    } catch (const BadRequest& e) {
        return ServerResponse::error(400, e.what());
    }

    Shaped s;
    s.text = raw;
    bool needs_model = !text::trim(raw).empty() && (cleanup || !target.empty());
    if (needs_model) {
        KeyChoice key;
        if (auto refused = choose_key(request, key)) return *refused;
        try {
            s = shape(raw, source, cleanup, prompt, target, key, true, NO_DEADLINE);
        } catch (const UpstreamError& e) {
            return upstream_failure(e, key, "Replay");
        }
    }
    auto latency = static_cast<long long>(std::llround((clock_.monotonic() - t0) * 1000.0));
    const Json out = reply_body(s, raw, source, latency);
    log_->info("Replayed {} chars (cleanup={}, target={}) -> {} words in {} ms",
               text::utf8_length(raw), s.cleanup_applied, target.empty() ? "-" : target,
               out["word_count"].get<int>(), latency);
    return ServerResponse::json(200, out);
}

// Builds the body shared by both handlers. word_count is taken from the final text, not from raw.
// The error and translation keys are left out when unset, so a client tests for their presence;
// translated_from appears only beside translated_to.
Json TranscriptionService::reply_body(const Shaped& s, const std::string& raw,
                                      const std::string& language, long long latency_ms) {
    Json out = {{"text", s.text},
                {"raw", raw},
                {"language", language},
                {"latency_ms", latency_ms},
                {"word_count", count_words(s.text)},
                {"cleanup_applied", s.cleanup_applied}};
    if (!s.cleanup_error.empty()) out["cleanup_error"] = s.cleanup_error;
    if (!s.translated_to.empty()) {
        out["translated_to"] = s.translated_to;
        out["translated_from"] = language;
    }
    if (!s.translation_error.empty()) out["translation_error"] = s.translation_error;
    return out;
}

ServerResponse TranscriptionService::health(const ServerRequest&) const {
    // Needs no key and calls no upstream, so "ok" says that this process answers, not that
    // recognition works.
    return ServerResponse::json(200, Json{{"status", "ok"},
                                        {"version", QUILLET_VERSION},
                                        {"latest_client_version", settings_.latest_client_version},
                                        {"stt_model", settings_.stt_model},
                                        {"llm_model", settings_.llm_model}});
}

}  // namespace quillet::service
