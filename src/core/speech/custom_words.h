#pragma once
// The user's custom vocabulary (Config "custom_words") turned into the one prompt text that
// biases recognition towards those terms. Pure; safe from any thread.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillet::custom_words {

// The words, trimmed, blanks dropped, order and duplicates kept, joined by ", " with one
// final "." ("Vicryl, AH Plus."); the empty text when no word is left.
std::string build_prompt(const std::vector<std::string>& custom_words);
// The same from the stored setting: a missing value or one that is not a list gives the
// empty text; entries that are not strings are skipped.
std::string build_prompt(const nlohmann::ordered_json& custom_words);

}  // namespace quillet::custom_words
