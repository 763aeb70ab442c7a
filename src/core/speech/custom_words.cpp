#include "core/speech/custom_words.h"

#include "core/util/text.h"

namespace quillet::custom_words {

std::string build_prompt(const std::vector<std::string>& custom_words) {
    std::vector<std::string> words;
    words.reserve(custom_words.size());
    for (const std::string& entry : custom_words) {
        std::string word = text::trim(entry);
        if (!word.empty())
            words.push_back(std::move(word));
    }
    if (words.empty())
        return {};
    // A word that already ends with "." still gets the final period: the service reads the
    // prompt as a list, and stripping the user's own punctuation would change the term.
    return text::join(words, ", ") + ".";
}

std::string build_prompt(const nlohmann::ordered_json& custom_words) {
    if (!custom_words.is_array())
        return {};
    std::vector<std::string> words;
    for (const auto& item : custom_words) {
        if (item.is_string())
            words.push_back(item.get<std::string>());
    }
    return build_prompt(words);
}

}  // namespace quillet::custom_words
