#include "core/text/api_key.h"

#include <fmt/format.h>

#include "core/net/public_endpoints.h"
#include "core/util/text.h"

namespace quillet::api_key {

std::string get_effective_api_key(const Config& config) {
    return text::trim(config.get_string("groq_api_key"));
}

std::string describe_provider_key_format(std::string_view provider) {
    if (provider == "openai") {
        return fmt::format("Starts with `{}` (not `{}`, which is an Anthropic key). Get it at {}",
                           OPENAI_KEY_PREFIX, ANTHROPIC_KEY_PREFIX, endpoints::OPENAI_KEYS_URL);
    }
    if (provider == "anthropic") {
        return fmt::format("Starts with `{}`. Get it at {}", ANTHROPIC_KEY_PREFIX,
                           endpoints::ANTHROPIC_KEYS_URL);
    }
    if (provider == "groq") {
        return fmt::format("Starts with `{}`. Free at {}", GROQ_KEY_PREFIX,
                           endpoints::GROQ_CONSOLE_KEYS_URL);
    }
    if (provider == "google") {
        return fmt::format("`{}...` format. Get it at {}", GOOGLE_KEY_PREFIX,
                           endpoints::GOOGLE_KEYS_URL);
    }
    if (provider == "custom") {
        return "Whatever your endpoint requires. Some endpoints (LM Studio, Ollama) need no key.";
    }
    return {};
}

std::string describe_non_groq_key(std::string_view key) {
    const std::string k = text::to_lower_ascii(text::trim(key));
    const std::string get_groq = fmt::format("Quillet uses Groq. Get your free Groq key at {}",
                                             endpoints::GROQ_CONSOLE_KEYS_URL);
    if (k.starts_with(XAI_KEY_PREFIX)) {
        return "That looks like a Grok (xAI) key \u2014 different company, very similar name. " +
               get_groq;
    }
    if (k.starts_with(ANTHROPIC_KEY_PREFIX)) {
        return "That looks like an Anthropic Claude key. " + get_groq;
    }
    if (k.starts_with(OPENAI_KEY_PREFIX))
        return "That looks like an OpenAI key. " + get_groq;
    return {};
}

}  // namespace quillet::api_key
