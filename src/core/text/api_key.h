#pragma once
// The user's keys: the key for the transcription service's speech provider, the one-line
// key-format hints under the provider pickers, and the warning for a key of another company
// pasted where a Groq key belongs.
//
// Threading: pure functions (Config reads are atomic); safe from any thread.
#include <string>
#include <string_view>

#include "core/settings/config.h"

namespace quillet::api_key {

// The providers' published key prefixes. Anthropic's extends OpenAI's, so tests for a
// prefix must try Anthropic's first.
inline constexpr std::string_view OPENAI_KEY_PREFIX = "sk-";
inline constexpr std::string_view ANTHROPIC_KEY_PREFIX = "sk-ant-";
inline constexpr std::string_view GROQ_KEY_PREFIX = "gsk_";
inline constexpr std::string_view XAI_KEY_PREFIX = "xai-";
inline constexpr std::string_view GOOGLE_KEY_PREFIX = "AIza";

// Config "groq_api_key", trimmed; empty when unset or not text.
std::string get_effective_api_key(const Config& config);

// The hint shown under the key field for a provider id; empty for an unknown id.
std::string describe_provider_key_format(std::string_view provider);

// A warning when the key is plainly another company's key (xAI, Anthropic, OpenAI); empty
// when it may be a Groq key. Case and surrounding white space are ignored.
std::string describe_non_groq_key(std::string_view key);

}  // namespace quillet::api_key
