#pragma once
// The language-model providers: one router (clean_text) over three wire shapes, an
// OpenAI-compatible chat-completions adapter (providers openai, groq, custom), an Anthropic
// messages adapter and a Google generate-content adapter; the connection test of the
// settings dialogs; the active provider from Config; and the built-in cleanup prompt.
//
// Every call fails with ProviderError only and never retries. The transcript is never logged.
//
// Ownership and threading: main creates one LlmProviders over the process's HttpClient and
// passes it by reference. Every member is safe from any number of threads at once (the
// dictation worker, companion request handlers, the settings dialog); the object holds no
// state besides the client and the endpoints.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/net/http_client.h"
#include "core/net/public_endpoints.h"
#include "core/settings/config.h"
#include "core/util/error.h"

namespace quillet {

// One provider's settings as stored under Config "providers".<id>.
struct ProviderConfig {
    std::string key;
    std::string model;
    std::string url;  // only read for "custom"

    // Missing members, and members that are not text, count as empty.
    static ProviderConfig from_json(const nlohmann::ordered_json& record);
};

// The one error kind of every language-model call.
class ProviderError : public Error {
  public:
    ProviderError(const std::string& message, std::string provider,
                  std::optional<int> status_code = std::nullopt, std::string body = {});
    const std::string& provider() const { return provider_; }
    // Set only when the provider answered with an HTTP error status.
    const std::optional<int>& status_code() const { return status_code_; }
    // The whole reply for an HTTP error; its first 500 characters for a reply of
    // unexpected shape; otherwise empty.
    const std::string& body() const { return body_; }

  private:
    std::string provider_;
    std::optional<int> status_code_;
    std::string body_;
};

// The built-in system prompt, used whenever the caller passes none.
extern const std::string CLEANUP_PROMPT;

// Where each provider is reached. The defaults are the public services; tests point them at
// loopback servers.
struct ProviderEndpoints {
    std::string openai = endpoints::OPENAI_API_BASE;
    std::string groq = endpoints::GROQ_API_BASE;
    std::string anthropic = endpoints::ANTHROPIC_API_BASE;
    std::string google = endpoints::GOOGLE_API_BASE;
};

// (provider id, its settings).
std::pair<std::string, ProviderConfig> get_active_provider_config(const Config& config);

class LlmProviders {
  public:
    explicit LlmProviders(net::HttpClient& http, ProviderEndpoints endpoints = {});

    // The cleaned text (the input itself when the provider's text is empty). `timeout` is in
    // seconds, for connecting and for each wait on the reply. Throws ProviderError.
    std::string clean_text(const std::string& text, std::string_view provider,
                           const ProviderConfig& provider_config,
                           const std::string& system_prompt = {}, double timeout = 30.0);

    // (ok, detail) for the "Test connection" buttons; never throws.
    std::pair<bool, std::string> probe_connection(std::string_view provider,
                                                  const ProviderConfig& provider_config,
                                                  double timeout = 10.0);

  private:
    std::string openai_compatible(const std::string& provider, const std::string& base_url,
                                  const std::string& text, const std::string& prompt,
                                  const std::string& key, const std::string& model, double timeout);
    std::string anthropic(const std::string& text, const std::string& prompt,
                          const std::string& key, const std::string& model, double timeout);
    std::string google(const std::string& text, const std::string& prompt, const std::string& key,
                       const std::string& model, double timeout);
    // Posts and applies the shared reply rules up to a parsed JSON body.
    nlohmann::ordered_json post(const std::string& provider, const std::string& url,
                                const net::Headers& headers, const nlohmann::ordered_json& body,
                                double timeout, std::string* raw_body);

    net::HttpClient& http_;
    ProviderEndpoints endpoints_;
};

}  // namespace quillet
