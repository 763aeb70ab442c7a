#include "fake_upstream.h"

namespace quillet::testing {

using Json = nlohmann::json;

net::ServerResponse chat_reply(const std::string& content) {
    Json j = {{"id", "chatcmpl-test"},
              {"object", "chat.completion"},
              {"created", 1700000000},
              {"model", "llama-3.3-70b-versatile"},
              {"choices",
               Json::array({{{"index", 0},
                             {"message", {{"role", "assistant"}, {"content", content}}},
                             {"finish_reason", "stop"}}})},
              {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
    return net::ServerResponse::json(200, j);
}

net::ServerResponse default_chat(const net::ServerRequest& request) {
    Json body = Json::parse(request.body);
    std::string system = body["messages"][0]["content"];
    std::string user = body["messages"][1]["content"];
    const std::string open = "<transcription>\n", close = "\n</transcription>";
    std::string inner = user.substr(open.size(), user.size() - open.size() - close.size());
    auto code_at = system.find("(");
    if (system.rfind("You are a translation tool", 0) == 0 && code_at != std::string::npos) {
        std::string code = system.substr(code_at + 1, system.find(')', code_at) - code_at - 1);
        return chat_reply("[" + code + "] " + inner);
    }
    return chat_reply("Clean: " + inner);
}

net::ServerResponse FakeUpstream::api_error(int status, const std::string& message,
                                            const std::string& code) {
    Json j = {{"error", {{"message", message}, {"type", "invalid_request_error"}, {"code", code}}}};
    return net::ServerResponse::json(status, j);
}

FakeUpstream::FakeUpstream() {
    answer_speech(" hello world um");
    chat_ = default_chat;
    net::ServerOptions o;
    o.log_name = "fake_upstream";
    server_ = std::make_unique<net::HttpServer>(o);
    server_->add_route({"POST", "/openai/v1/audio/transcriptions", net::BodyKind::Form,
                        64 * 1024 * 1024, [this](const net::ServerRequest& r) {
                            SeenTranscription seen;
                            seen.fields = r.form;
                            if (auto it = r.files.find("file"); it != r.files.end()) {
                                seen.filename = it->second.filename;
                                seen.content_type = it->second.content_type;
                                seen.audio = it->second.data;
                            }
                            seen.authorization = r.header("Authorization").value_or("");
                            Behaviour b;
                            {
                                std::lock_guard lock(mu_);
                                seen_speech_.push_back(std::move(seen));
                                b = speech_;
                            }
                            return b(r);
                        }});
    server_->add_route({"POST", "/openai/v1/chat/completions", net::BodyKind::Raw,
                        16 * 1024 * 1024, [this](const net::ServerRequest& r) {
                            SeenChat seen{Json::parse(r.body),
                                          r.header("Authorization").value_or("")};
                            Behaviour b;
                            {
                                std::lock_guard lock(mu_);
                                seen_chat_.push_back(std::move(seen));
                                b = chat_;
                            }
                            return b(r);
                        }});
    server_->start();
}

std::string FakeUpstream::stt_url() const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) +
           "/openai/v1/audio/transcriptions";
}

std::string FakeUpstream::llm_url() const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/openai/v1/chat/completions";
}

void FakeUpstream::answer_speech(std::string text, std::string language) {
    on_speech([text, language](const net::ServerRequest&) {
        Json j = {{"task", "transcribe"},
                  {"language", language},
                  {"duration", 4.25},
                  {"text", text},
                  {"segments", Json::array()},
                  {"x_groq", {{"id", "req_test"}}}};
        return net::ServerResponse::json(200, j);
    });
}

void FakeUpstream::on_speech(Behaviour b) {
    std::lock_guard lock(mu_);
    speech_ = std::move(b);
}

void FakeUpstream::on_chat(Behaviour b) {
    std::lock_guard lock(mu_);
    chat_ = std::move(b);
}

std::vector<SeenTranscription> FakeUpstream::transcriptions() const {
    std::lock_guard lock(mu_);
    return seen_speech_;
}

std::vector<SeenChat> FakeUpstream::chats() const {
    std::lock_guard lock(mu_);
    return seen_chat_;
}

}  // namespace quillet::testing
