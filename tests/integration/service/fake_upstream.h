#pragma once
// A loopback stand-in for an OpenAI-compatible provider (Groq's paths): audio
// transcriptions (multipart) and chat completions (JSON), speaking the real wire formats.
// Each endpoint records what it received and answers through a replaceable behaviour.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/net/http_server.h"

namespace quillet::testing {

struct SeenTranscription {
    std::map<std::string, std::string> fields;  // model, language, prompt, ...
    std::string filename, content_type, audio, authorization;
};

struct SeenChat {
    nlohmann::json body;
    std::string authorization;
    std::string system() const { return body["messages"][0]["content"]; }
    std::string user() const { return body["messages"][1]["content"]; }
};

class FakeUpstream {
public:
    using Behaviour = std::function<net::ServerResponse(const net::ServerRequest&)>;

    FakeUpstream();
    std::string stt_url() const;
    std::string llm_url() const;

    // Replies {"text": text, "language": language, ...} as verbose_json does.
    void answer_speech(std::string text, std::string language = "English");
    // The error body OpenAI-compatible APIs send: {"error": {"message", "type", "code"}}.
    static net::ServerResponse api_error(int status, const std::string& message,
                                         const std::string& code);
    void on_speech(Behaviour b);
    void on_chat(Behaviour b);

    std::vector<SeenTranscription> transcriptions() const;
    std::vector<SeenChat> chats() const;

private:
    mutable std::mutex mu_;
    Behaviour speech_, chat_;
    std::vector<SeenTranscription> seen_speech_;
    std::vector<SeenChat> seen_chat_;
    std::unique_ptr<net::HttpServer> server_;
};

// The default chat behaviour: "Clean: <inner>" for cleanup prompts and
// "[<code>] <inner>" for translation prompts, where <inner> is the text between the
// <transcription> tags; the reply is a chat.completion object.
net::ServerResponse default_chat(const net::ServerRequest& request);
net::ServerResponse chat_reply(const std::string& content);

}  // namespace quillet::testing
