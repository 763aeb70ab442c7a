#pragma once
// The public addresses of the outside services the program talks to or sends users to, in one
// place. Paths that belong to a protocol (/chat/completions, /v1/messages, ...) are added by
// the code that speaks it.
namespace quillet::endpoints {

// Language-model providers' API base URLs.
inline constexpr const char* OPENAI_API_BASE = "https://api.openai.com/v1";
inline constexpr const char* GROQ_API_BASE = "https://api.groq.com/openai/v1";
inline constexpr const char* ANTHROPIC_API_BASE = "https://api.anthropic.com";
inline constexpr const char* GOOGLE_API_BASE = "https://generativelanguage.googleapis.com";

// Pages where users create their keys.
inline constexpr const char* GROQ_CONSOLE_KEYS_URL = "https://console.groq.com/keys";
inline constexpr const char* OPENAI_KEYS_URL = "https://platform.openai.com/api-keys";
inline constexpr const char* ANTHROPIC_KEYS_URL = "https://console.anthropic.com/settings/keys";
inline constexpr const char* GOOGLE_KEYS_URL = "https://aistudio.google.com/app/apikey";

}  // namespace quillet::endpoints
