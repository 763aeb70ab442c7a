#pragma once
// What the service says to the language model: the <transcription> wrapper around every
// transcript, the translation prompt, and the language names both prompts and replies need.
// Without an X-Custom-Prompt the service cleans up with the desktop's own CLEANUP_PROMPT
// (core/text/llm_providers.h), so both paths share one set of guardrails.
//
// Threading: pure functions and constants.
#include <string>
#include <string_view>

namespace quillet::service {

// "<transcription>\n" + text + "\n</transcription>", the text unchanged.
std::string wrap_transcript(std::string_view text);

// The model sometimes echoes the wrapper back; the tags are never part of the answer.
std::string strip_wrapper(std::string_view reply);

// The system prompt that translates the wrapped text into `target` (a language code).
std::string translation_prompt(std::string_view target);

// "de" -> "German"; unknown codes are returned as they are.
std::string language_name(std::string_view code);
// "English" / "english" / "en" -> "en"; unknown names come back lower-cased.
std::string language_code(std::string_view name_or_code);

// Number of white-space separated words.
int count_words(std::string_view text);

}  // namespace quillet::service
