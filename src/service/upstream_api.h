#pragma once
// The OpenAI-compatible upstream (Groq by default): audio transcription and chat
// completions. Builds the wire requests, reads the replies and sorts failures into the
// kinds the service answers differently.
//
// Threading: stateless apart from its settings; safe from any thread as the transport is.
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.h"
#include "service/service_settings.h"
#include "service/upstream_transport.h"

namespace quillet::service {

class UpstreamError : public Error {
public:
    enum class Kind {
        Unreachable,   // no reply at all
        Unauthorized,  // 401 / 403: the key is missing or rejected
        RateLimited,   // 429
        Rejected,      // another 4xx: the upstream refused this input
        Failed,        // 5xx or a reply of the wrong shape
    };
    UpstreamError(Kind kind, long status, const std::string& message)
        : Error(message), kind(kind), status(status) {}
    Kind kind;
    long status;  // 0 when there was no reply
};

struct Recognition {
    std::string text;      // trimmed
    std::string language;  // as the upstream names it ("English", "en"), or empty
};

class UpstreamApi {
public:
    UpstreamApi(const ServiceSettings& settings, UpstreamTransport& transport);

    // With a finite `time_left`, each call has the whole reply within that many seconds or
    // fails as Unreachable, and is not made at all with less than MIN_CALL_SECONDS left;
    // the settings' upstream time-out bounds every wait for the upstream either way.
    //
    // `language` empty: let the model detect it. `prompt` empty: none sent.
    Recognition transcribe(const std::string& audio, const std::string& filename,
                           const std::string& content_type, const std::string& language,
                           const std::string& prompt, const std::string& key,
                           double time_left = NO_LIMIT);

    // The trimmed reply of a system + user exchange; empty replies come back empty.
    std::string chat(const std::string& system_prompt, const std::string& user_text,
                     const std::string& key, double time_left = NO_LIMIT);

    static constexpr double NO_LIMIT = std::numeric_limits<double>::infinity();
    static constexpr double MIN_CALL_SECONDS = 2.0;

private:
    UpstreamReply send(UpstreamRequest request, const std::string& key, const char* what,
                       double time_left);

    const ServiceSettings& settings_;
    UpstreamTransport& transport_;
};

// A multipart/form-data body; fields in order. Returns {content type, body}.
// Views: the audio is not copied into the field list; the strings must outlive the call.
struct MultipartField {
    std::string_view name;
    std::string_view value;
    std::string_view filename;  // empty for a plain field
    std::string_view content_type;
};
std::pair<std::string, std::string> build_multipart(const std::vector<MultipartField>& fields);

}  // namespace quillet::service
