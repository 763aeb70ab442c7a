#include "core/speech/stt_groq.h"

#include <cmath>
#include <sstream>

#include <fmt/format.h>

#include "core/net/url_text.h"
#include "core/speech/proxy_url.h"
#include "core/text/api_key.h"
#include "core/util/base64.h"
#include "core/util/logging.h"
#include "core/util/text.h"

namespace quillet {
namespace {

using Json = nlohmann::ordered_json;

logging::Logger log() {
    return logging::get("stt_groq");
}

std::string base_url(const Config& config) {
    std::string url = effective_proxy_url(config);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

std::string target_language(const Config& config) {
    std::string target = config.get_string("output_language");
    return (target.empty() || target == "off") ? std::string() : target;
}

const char* yes_no(bool b) {
    return b ? "true" : "false";
}

// The headers both calls share after the call-specific ones, in the order the service expects.
void add_key_target_prompt(net::Headers& headers, const Config& config,
                           const std::string& custom_prompt) {
    if (std::string key = api_key::get_effective_api_key(config); !key.empty()) {
        headers.emplace_back("X-Groq-Key", key);
    }
    if (std::string target = target_language(config); !target.empty()) {
        headers.emplace_back("X-Target-Language", target);
    }
    if (!custom_prompt.empty()) {
        headers.emplace_back("X-Custom-Prompt", base64::encode(custom_prompt));
    }
}

// The message member of a 401 body, if the body is a JSON object with a text message.
std::optional<std::string> auth_message(const std::string& body) {
    try {
        Json j = Json::parse(body);
        if (j.is_object() && j.contains("message") && j["message"].is_string()) {
            return j["message"].get<std::string>();
        }
    } catch (const Json::parse_error&) {
    }
    return std::nullopt;
}

TranscriptionResult parse_reply(const net::HttpResponse& response) {
    Json j = response.json();
    if (!j.is_object())
        throw net::ParseError("The service's reply is not a JSON object");
    return TranscriptionResult(std::move(j));
}

size_t count_words(const std::string& s) {
    std::istringstream in(s);
    size_t n = 0;
    for (std::string w; in >> w;)
        ++n;
    return n;
}

}  // namespace

std::string _get_platform(OsKind os) {
    switch (os) {
        case OsKind::Windows:
            return "windows";
        case OsKind::MacOS:
            return "mac";
        default:
            return "linux";
    }
}

std::string format_audio_duration(double seconds) {
    if (!(seconds > 0))
        return {};
    return fmt::format("{:.3f}", seconds);
}

std::string fit_vocabulary_prompt(const std::string& prompt) {
    if (prompt.size() <= MAX_VOCABULARY_PROMPT_BYTES)
        return prompt;
    // Whole words only: the cut goes before the last ", " that leaves room for the period.
    size_t cut = prompt.rfind(", ", MAX_VOCABULARY_PROMPT_BYTES - 1);
    if (cut == std::string::npos || cut == 0) {
        // One word longer than the limit: cut it between characters.
        cut = MAX_VOCABULARY_PROMPT_BYTES - 1;
        while (cut > 0 && (static_cast<unsigned char>(prompt[cut]) & 0xC0) == 0x80)
            --cut;
    }
    return prompt.substr(0, cut) + ".";
}

int transcribe_timeout_seconds(double audio_duration) {
    double t = 30.0 + 2.0 * (audio_duration > 0 ? audio_duration : 0.0);
    // A duration no recording reaches must not overflow the conversion.
    t = std::min(t, 1e9);
    return std::max(30, static_cast<int>(std::floor(t)));
}

SttGroq::SttGroq(net::HttpClient& http, std::string device_id, VocabularyPrompt vocabulary_prompt,
                 OsKind os)
    : http_(http),
      device_id_(std::move(device_id)),
      vocabulary_prompt_(std::move(vocabulary_prompt)),
      os_(os) {}

TranscriptionResult SttGroq::transcribe(const std::string& audio_bytes, const Config& config,
                                        const std::string& custom_prompt, bool cleanup,
                                        std::string_view audio_format, double audio_duration) {
    const std::string base = base_url(config);
    net::Headers headers{{"X-Device-ID", device_id_},
                         {"X-Language", config.get_string("language", "en")},
                         {"X-Cleanup", yes_no(cleanup)},
                         {"X-Platform", _get_platform(os_)}};
    if (std::string d = format_audio_duration(audio_duration); !d.empty()) {
        headers.emplace_back("X-Audio-Duration", d);
    }
    add_key_target_prompt(headers, config, custom_prompt);
    if (vocabulary_prompt_) {
        if (std::string vocab = vocabulary_prompt_(config); !vocab.empty()) {
            std::string sent = fit_vocabulary_prompt(vocab);
            if (sent.size() < vocab.size() && !vocabulary_cut_told_.exchange(true)) {
                log()->warn("Custom words: only the first {} of their {} characters are sent "
                            "with each dictation; the transcriber reads about {} of them",
                            sent.size(), vocab.size(), WHISPER_PROMPT_CHARACTERS);
            }
            headers.emplace_back("X-Vocab", base64::encode(sent));
        }
    }

    const bool ogg = audio_format == "ogg";
    net::MultipartFile file{"audio", ogg ? "audio.ogg" : "audio.wav",
                            ogg ? "audio/ogg" : "audio/wav", audio_bytes};
    const std::string fmt_name(audio_format);
    if (std::string target = target_language(config); !target.empty()) {
        log()->info("Sending {} bytes to proxy ({}) [translate \u2192 {}, fmt={}]",
                    audio_bytes.size(), net::url_for_display(base), target, fmt_name);
    } else {
        log()->info("Sending {} bytes to proxy ({}) [fmt={}]", audio_bytes.size(),
                    net::url_for_display(base), fmt_name);
    }

    const double timeout = transcribe_timeout_seconds(audio_duration);
    auto response =
        http_.post_multipart(base + "/v1/transcribe", headers, std::move(file), timeout, timeout);
    if (response.status == 401) {
        throw AuthenticationError("Authentication error: " +
                                  auth_message(response.body).value_or("unknown"));
    }
    response.raise_for_status();
    TranscriptionResult result = parse_reply(response);

    if (auto to = result.translated_to(); to && !to->empty()) {
        log()->info("Translated: {} \u2192 {} ({} words, {}ms)",
                    result.translated_from().value_or("?"), *to, result.word_count(),
                    result.latency_ms());
    } else {
        auto applied = result.cleanup_applied();
        log()->info("Transcribed {} bytes: {} words, {}ms, cleanup_applied={}", audio_bytes.size(),
                    result.word_count(), result.latency_ms(),
                    applied ? yes_no(*applied) : "unknown");
        if (auto err = result.cleanup_error(); err && !err->empty()) {
            log()->warn("Proxy cleanup error: {}", *err);
        }
    }
    return result;
}

TranscriptionResult SttGroq::replay(const std::string& raw_text, const Config& config,
                                    const std::string& custom_prompt, bool cleanup) {
    const std::string base = base_url(config);
    net::Headers headers{{"X-Device-ID", device_id_},
                         {"X-Cleanup", yes_no(cleanup)},
                         {"X-Platform", _get_platform(os_)},
                         {"Content-Type", "application/json"}};
    add_key_target_prompt(headers, config, custom_prompt);
    Json body = Json::object();
    body["raw_text"] = raw_text;
    body["source_language"] = config.get_string("language", "en");

    std::string target = target_language(config);
    log()->info("Replay: {} chars \u2192 proxy (cleanup={}, target={}, custom_prompt={})",
                text::utf8_length(raw_text), yes_no(cleanup), target.empty() ? "none" : target,
                yes_no(!custom_prompt.empty()));

    auto response =
        http_.post_json(base + "/v1/replay", headers, body, REPLAY_TIMEOUT, REPLAY_TIMEOUT);
    if (response.status == 401) {
        throw AuthenticationError(auth_message(response.body).value_or("Authentication error"));
    }
    response.raise_for_status();
    TranscriptionResult result = parse_reply(response);
    log()->info("Replay result: {} words out, cleanup_applied={}", count_words(result.text()),
                result.cleanup_applied() ? yes_no(*result.cleanup_applied()) : "unknown");
    return result;
}

}  // namespace quillet
