/*
 * Recognition and chat calls follow one path: the public method builds a body, send() posts it
 * through the transport, and the method then checks the shape of the JSON before taking the text
 * out. send() alone applies the time limits and the key, and turns a missing reply or a status of
 * 400 and up into UpstreamError. A reply below 400 can still fail as Kind::Failed when the
 * expected member is absent. No call changes the object's own state.
 */
#include "service/upstream_api.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <nlohmann/json.hpp>

#include "core/util/logging.h"
#include "core/util/text.h"

namespace quillet::service {
namespace {

using Json = nlohmann::ordered_json;

// The 12-character prefix and 32 random hex digits make 44 characters, within the 70 that
// multipart allows for a boundary.
std::string random_boundary() {
    static const char hex[] = "0123456789abcdef";
    std::random_device rd;
    std::string out = "----quillet-";
    for (int i = 0; i < 32; ++i) out += hex[rd() % 16];
    return out;
}

// The upstream's own explanation ({"error": {"message": ...}}), for the log only, whole.
std::string upstream_message(const std::string& body) {
    // With exceptions off, a body that is not JSON, such as a proxy's HTML page, parses to a
    // discarded value; is_object() is then false and the answer is an empty string.
    Json j = Json::parse(body, nullptr, false);
    if (j.is_object() && j.contains("error")) {
        const Json& e = j["error"];
        if (e.is_object() && e.contains("message") && e["message"].is_string()) {
            return e["message"].get<std::string>();
        }
        if (e.is_string()) return e.get<std::string>();
    }
    return {};
}

}  // namespace

std::pair<std::string, std::string> build_multipart(const std::vector<MultipartField>& fields) {
    std::string boundary;
    bool clash = true;
    while (clash) {  // a boundary must not occur inside any part
        boundary = random_boundary();
        clash = false;
        // Once a clash is found the short circuit skips searching the remaining values, and the
        // loop draws a new boundary.
        for (const auto& f : fields) clash = clash || f.value.find(boundary) != std::string_view::npos;
    }
    std::string body;
    size_t total = 0;
    // 200 bytes per field is room for the boundary and part headers, so large audio is not moved
    // by regrowth. The plain field "temperature" needs 104 bytes besides its value.
    for (const auto& f : fields) total += f.value.size() + 200;
    body.reserve(total);
    for (const auto& f : fields) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"";
        body += f.name;
        body += "\"";
        if (!f.filename.empty()) {
            body += "; filename=\"";
            body += f.filename;
            body += "\"";
        }
        body += "\r\n";
        if (!f.content_type.empty()) {
            body += "Content-Type: ";
            body += f.content_type;
            body += "\r\n";
        }
        // The empty line ends the part's headers; the line break after the value belongs to the
        // next boundary, so the audio bytes arrive unchanged.
        body += "\r\n";
        body += f.value;
        body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return {"multipart/form-data; boundary=" + boundary, std::move(body)};
}

// Both arguments are kept by reference and must outlive this object.
UpstreamApi::UpstreamApi(const ServiceSettings& settings, UpstreamTransport& transport)
    : settings_(settings), transport_(transport) {}

UpstreamReply UpstreamApi::send(UpstreamRequest request, const std::string& key,
                                const char* what, double time_left) {
    request.timeout_seconds = settings_.upstream_timeout_seconds;
    // Infinity skips this block and leaves deadline_seconds at 0, which means no overall deadline.
    // With 1.9 seconds left, or a negative rest, nothing is posted; 2.0 still goes out.
    if (std::isfinite(time_left)) {
        // With less left, no reply could reach the caller in time.
        if (!(time_left >= MIN_CALL_SECONDS)) {
            throw UpstreamError(UpstreamError::Kind::Unreachable, 0,
                                std::string(what) +
                                    " not tried: the caller stops waiting before it could answer");
        }
        request.deadline_seconds = time_left;
    }
    if (!key.empty()) request.headers.emplace_back("Authorization", "Bearer " + key);
    UpstreamReply reply;
    try {
        reply = transport_.post(std::move(request));
    } catch (const UpstreamUnreachable& e) {
        throw UpstreamError(UpstreamError::Kind::Unreachable, 0,
                            std::string(what) + " unreachable: " + e.what());
    }
    if (reply.status < 400) return reply;
    std::string detail = std::string(what) + " returned HTTP " + std::to_string(reply.status);
    // A key rejection's text can quote part of the key, so it is never passed on.
    bool key_refused = reply.status == 401 || reply.status == 403;
    std::string said = key_refused ? std::string() : upstream_message(reply.body);
    // Other refusals may quote the key too (a malformed one, say); the text goes to the log.
    // Scrubbed whole, before the cut, so no part of a key is left at the end.
    if (!key.empty()) {
        // The search resumes after the mark, otherwise a key such as "e" would be found inside
        // "[key]" for ever. An empty key would match everywhere, hence the guard above.
        constexpr std::string_view MARK = "[key]";
        for (size_t at = said.find(key); at != std::string::npos;
             at = said.find(key, at + MARK.size()))
            said.replace(at, key.size(), MARK);
    }
    said = said.substr(0, 200);
    if (!said.empty()) detail += " (" + said + ")";
    using K = UpstreamError::Kind;
    // Order matters, since 401, 403 and 429 are also below 500: 413 becomes Rejected, 503 Failed.
    K kind = key_refused                           ? K::Unauthorized
             : reply.status == 429                      ? K::RateLimited
             : reply.status < 500                       ? K::Rejected
                                                        : K::Failed;
    throw UpstreamError(kind, reply.status, detail);
}

Recognition UpstreamApi::transcribe(const std::string& audio, const std::string& filename,
                                    const std::string& content_type, const std::string& language,
                                    const std::string& prompt, const std::string& key,
                                    double time_left) {
    // The fields only view these strings; the audio is copied once, into the body, which is then
    // moved along. verbose_json is requested because it carries the language read below.
    std::vector<MultipartField> fields = {
        {"file", audio, filename, content_type},
        {"model", settings_.stt_model, "", ""},
        {"response_format", "verbose_json", "", ""},
        {"temperature", "0", "", ""},
    };
    if (!language.empty()) fields.push_back({"language", language, "", ""});
    if (!prompt.empty()) fields.push_back({"prompt", prompt, "", ""});
    auto [type, body] = build_multipart(fields);
    UpstreamReply reply = send({settings_.stt_url, {}, type, std::move(body)}, key,
                               "Speech recognition", time_left);
    Json j = Json::parse(reply.body, nullptr, false);
    // An empty string passes as a valid result, while a missing or non-string text is a failure.
    if (!j.is_object() || !j.contains("text") || !j["text"].is_string()) {
        throw UpstreamError(UpstreamError::Kind::Failed, reply.status,
                            "Speech recognition replied without a text member");
    }
    Recognition out;
    out.text = text::trim(j["text"].get<std::string>());
    // The language is optional: without it the recognition still succeeds, with the field left
    // empty.
    if (j.contains("language") && j["language"].is_string()) {
        out.language = j["language"].get<std::string>();
    }
    return out;
}

std::string UpstreamApi::chat(const std::string& system_prompt, const std::string& user_text,
                              const std::string& key, double time_left) {
    Json body = {{"model", settings_.llm_model},
                 {"messages",
                  Json::array({{{"role", "system"}, {"content", system_prompt}},
                               {{"role", "user"}, {"content", user_text}}})},
                 {"temperature", 0.1},
                 {"max_tokens", 4096}};
    // Invalid UTF-8 in the prompt or text is replaced in the dump; the default handler would throw
    // instead.
    UpstreamReply reply =
        send({settings_.llm_url, {}, "application/json",
              body.dump(-1, ' ', false, Json::error_handler_t::replace)},
             key, "Language model", time_left);
    Json j = Json::parse(reply.body, nullptr, false);
    // Each test protects the next, so the order must stay: indexing a value of the wrong type by
    // name throws, and [0] is only valid once the array is known to hold something.
    if (!j.is_object() || !j.contains("choices") || !j["choices"].is_array() ||
        j["choices"].empty() || !j["choices"][0].is_object() ||
        !j["choices"][0].contains("message") || !j["choices"][0]["message"].is_object() ||
        !j["choices"][0]["message"].contains("content") ||
        !j["choices"][0]["message"]["content"].is_string()) {
        throw UpstreamError(UpstreamError::Kind::Failed, reply.status,
                            "Language model replied without choices[0].message.content");
    }
    return text::trim(j["choices"][0]["message"]["content"].get<std::string>());
}

}  // namespace quillet::service
