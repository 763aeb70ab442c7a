#pragma once
// Small string helpers shared by every module.
#include <string>
#include <string_view>
#include <vector>

namespace quillet::text {

// Removes white space (ASCII white space and the Unicode spaces a dictation can carry:
// no-break space, the U+2000 block, line/paragraph separators, ideographic space) at both ends.
std::string trim(std::string_view s);
std::string to_lower_ascii(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Number of Unicode code points in valid UTF-8 (invalid bytes count one each).
size_t utf8_length(std::string_view s);
// The first n code points of s; never splits a character's bytes. A view into s.
std::string_view utf8_prefix(std::string_view s, size_t n);

}  // namespace quillet::text
