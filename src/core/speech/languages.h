#pragma once
// The catalogue of the 99 languages the speech model accepts: the menus' "Speak in" and
// "Translate to" lists, the pin dialogs, and the test of whether a stored code is valid.
//
// The catalogue is fixed data in stored order (a popular block of 22, then the rest by
// English name); nothing sorts it at run time. Every function is pure, never fails and is
// safe from any thread.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::languages {

struct Language {
    std::string_view code;          // the speech model's language tag ("en", "yue", "jw")
    std::string_view native_name;   // the endonym the menus show
    std::string_view english_name;  // for searching in the pin dialogs
    std::string_view flag;          // emoji flag, or the globe U+1F310
};

inline constexpr std::size_t LANGUAGE_COUNT = 99;
inline constexpr std::size_t POPULAR_COUNT = 22;

// Every language, in stored order.
extern const std::array<Language, LANGUAGE_COUNT> ALL_LANGUAGES;
// The codes of the popular block, in the same order as the first 22 records.
extern const std::array<std::string_view, POPULAR_COUNT> POPULAR_LANGUAGES;
// What the pinned input and output lists hold when the user has pinned nothing.
std::vector<std::string> DEFAULT_PINNED();

// The globe shown for languages without one country and for unknown codes.
inline constexpr std::string_view GLOBE = "\xF0\x9F\x8C\x90";

// The record of a code, or nullptr when the code is not in the catalogue.
const Language* find(std::string_view code);

// Names fall back to the code itself for codes outside the catalogue.
std::string native_name(std::string_view code);
std::string english_name(std::string_view code);
// The flag, or the globe for a code outside the catalogue.
std::string flag_emoji(std::string_view code);
// "<flag> <native name>" with the flag, the native name alone without; an unknown code is
// returned unchanged and never gets a flag.
std::string display_label(std::string_view code, bool include_flag = false);
// The catalogue in stored order without the records whose code is listed.
std::vector<Language> sorted_all(const std::vector<std::string>& exclude_codes = {});
// True for catalogue codes only ("auto" and "off" are settings values, not languages).
bool is_valid_code(std::string_view code);

}  // namespace quillet::languages
