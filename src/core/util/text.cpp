/*
 * Handles UTF-8 as plain bytes, without decoding it. Trimming compares encoded spaces byte by
 * byte, lower-casing changes A to Z only, and counting and cutting skip continuation bytes, which
 * have the form 10xxxxxx. trim peels off one character at a time, and its test for the end reuses
 * the one for the start.
 */
#include "core/util/text.h"

#include <algorithm>

namespace quillet::text {
namespace {

// Length of a white-space character at the start of s, or 0.
size_t space_at(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) return 1;
    // substr shortens itself near the end, so a cut-off sequence just fails to match.
    auto is = [&](std::string_view seq) { return s.substr(0, seq.size()) == seq; };
    if (is("\xc2\xa0") || is("\xc2\x85")) return 2;
    if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80) {
        unsigned char d = static_cast<unsigned char>(s[2]);
        // Third bytes 80 to 8A are U+2000 to U+200A; A8, A9 and AF are U+2028, U+2029 and U+202F.
        if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
    }
    if (is("\xe2\x81\x9f") || is("\xe3\x80\x80") || is("\xe1\x9a\x80")) return 3;
    return 0;
}

// Length of a white-space character ending s, or 0.
size_t space_before_end(std::string_view s) {
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        std::string_view tail = s.substr(s.size() - len);
        // The match must fill the whole tail. With C2 A0 at the end, A0 alone is no space, but the
        // two-byte tail matches.
        if (space_at(tail) == len) return len;
    }
    return 0;
}

}  // namespace

std::string trim(std::string_view s) {
    while (size_t n = space_at(s)) s.remove_prefix(n);
    while (size_t n = space_before_end(s)) s.remove_suffix(n);
    return std::string(s);
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

size_t utf8_length(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string_view utf8_prefix(std::string_view s, size_t n) {
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // For C3 A9 62 and n = 1, C3 is counted, A9 skipped, and 62 ends the view at two
            // bytes.
            if (count == n) return s.substr(0, i);
            ++count;
        }
    }
    return s;
}

}  // namespace quillet::text
