#pragma once
// Picks the procedure a dental dictation describes (one of VALID_IDS) with a single
// language-model call, for the phone's automatic detection. Never fails: any trouble gives
// "soap".
//
// Threading: safe from any thread; the injected call is made on the caller's thread.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/config.h"

namespace quillet {

// The procedure ids triage may answer with; "soap" is the fallback.
const std::vector<std::string>& VALID_IDS();

// The triage system prompt, byte for byte.
const std::string& TRIAGE_PROMPT();

inline constexpr double TRIAGE_TIMEOUT_SECONDS = 15.0;

// The language-model call triage makes: resolve the active provider from `config` and
// clean `text` under `system_prompt` within `timeout_seconds`. In the program this is
// get_active_provider_config + clean_text of the provider module; it throws on failure.
using TriageLlmCall =
    std::function<std::string(const Config& config, const std::string& text,
                              const std::string& system_prompt, double timeout_seconds)>;

// Lower case, then only the letters a-z and underscores kept.
std::string normalise_triage_reply(std::string_view reply);

std::string triage_procedure(std::string_view transcript, const Config& config,
                             const TriageLlmCall& llm);

}  // namespace quillet
