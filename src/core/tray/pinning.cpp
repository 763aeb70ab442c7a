/*
 * Holds the state behind a language pin dialog and stores its outcome. The stored list becomes a
 * PinSelection with one row per catalogue language; clicks change the ticks, searches yield only
 * row indices, and saved_list turns the ticks back into codes for save_pinned. The search depends
 * on both sides being lower-cased by the same to_lower_utf8, which decodes UTF-8, maps single code
 * points and encodes them again. English is forced on at both ends, when the rows are made and
 * when the list is read out.
 */
#include "core/tray/pinning.h"

#include <algorithm>

#include "core/speech/languages.h"
#include "core/util/logging.h"
#include "core/util/text.h"

namespace quillet::tray {
namespace {

constexpr std::string_view ENGLISH = "en";

// Maps one code point to one code point without using the locale. In many alphabets capitals and
// small letters alternate, so the two helpers pick the capitals by parity and the small letter is
// the next code point. A range must use the helper that fits it, or small letters would be shifted
// too.
char32_t lower_code_point(char32_t c) {
    auto even_up = [c](char32_t lo, char32_t hi) { return c >= lo && c <= hi && c % 2 == 0; };
    auto odd_up = [c](char32_t lo, char32_t hi) { return c >= lo && c <= hi && c % 2 == 1; };
    if (c >= U'A' && c <= U'Z')
        return c + 32;
    if (c < 0xC0)
        return c;
    // U+00D7 is the multiplication sign, which sits among the capitals but has no case.
    if (c <= 0xDE && c != 0xD7)
        return c + 32;
    // For example, U+010C is even and becomes U+010D, while U+0139 is odd and becomes U+013A. The
    // gap at U+0130 and U+0131 leaves the dotted and dotless i unchanged.
    if (even_up(0x100, 0x12F) || even_up(0x132, 0x137) || odd_up(0x139, 0x148) ||
        even_up(0x14A, 0x177) || odd_up(0x179, 0x17E))
        return c + 1;
    if (c == 0x178)
        return 0xFF;
    if (c == 0x18F)
        return 0x259;  // schwa, as in Azərbaycan
    if (c == 0x386)
        return 0x3AC;
    if (c >= 0x388 && c <= 0x38A)
        return c + 37;
    if (c == 0x38C)
        return 0x3CC;
    if (c == 0x38E || c == 0x38F)
        return c + 63;
    // U+03A2 is an unassigned gap between the Greek capitals.
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2)
        return c + 32;
    // The first Cyrillic block lies 80 below its small letters, the next only 32: U+0401 becomes
    // U+0451, U+0410 becomes U+0430.
    if (c >= 0x400 && c <= 0x40F)
        return c + 80;
    if (c >= 0x410 && c <= 0x42F)
        return c + 32;
    if (even_up(0x460, 0x481) || even_up(0x48A, 0x4BF) || odd_up(0x4C1, 0x4CE) ||
        even_up(0x4D0, 0x4FF))
        return c + 1;
    if (c == 0x4C0)
        return 0x4CF;
    if (c >= 0x531 && c <= 0x556)
        return c + 48;
    if (even_up(0x1E00, 0x1E95) || even_up(0x1EA0, 0x1EFF))
        return c + 1;
    return c;
}

// Each branch puts the top bits in the lead byte and six bits in each following byte. U+010D gives
// 0xC4 (0xC0 | 4) and 0x8D (0x80 | 0x0D).
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

std::string pin_dialog_title(std::string_view pinned_key) {
    return std::string("Pin ") + (pinned_key == PINNED_INPUT_KEY ? "input" : "output") +
           " languages";
}

// Codes are neither checked against the catalogue nor completed with "en", unlike in
// effective_pinned. An empty stored array gives an empty list, and PinSelection ticks English
// regardless.
std::vector<std::string> stored_pinned(const Config& config, std::string_view pinned_key) {
    const Json value = config.get(pinned_key);
    if (!value.is_array())
        return {std::string(ENGLISH)};
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (item.is_string())
            out.push_back(item.get<std::string>());
    }
    return out;
}

std::string to_lower_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length of the sequence. Zero marks a byte that cannot start one,
        // such as a stray continuation byte.
        std::size_t len = b < 0x80           ? 1
                          : (b >> 5) == 0x6  ? 2
                          : (b >> 4) == 0xE  ? 3
                          : (b >> 3) == 0x1E ? 4
                                             : 0;
        // This also rejects a sequence cut off by the end of the text, which keeps the reads of
        // s[i + k] below within bounds.
        bool valid = len != 0 && i + len <= s.size();
        // Keeps the payload bits of the lead byte. For 0xC4 0x8C that is 4, and the loop makes it
        // (4 << 6) | 0x0C = 0x10C.
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; valid && k < len; ++k) {
            const auto cont = static_cast<unsigned char>(s[i + k]);
            valid = (cont & 0xC0) == 0x80;
            c = (c << 6) | (cont & 0x3F);
        }
        if (!valid) {
            out += s[i];  // not UTF-8: kept byte for byte
            // Moving on by one byte, not by `len`, lets a good character right after a broken one
            // still be recognised.
            ++i;
            continue;
        }
        append_utf8(out, lower_code_point(c));
        i += len;
    }
    return out;
}

std::string normalize_query(std::string_view text) {
    return to_lower_utf8(text::trim(text));
}

// The query must already have gone through normalize_query, since only the names are lower-cased
// here and the code is compared as stored. Matches may fall inside a word, so "en" also finds a
// name such as "French".
bool row_matches(const PinRow& row, std::string_view normalized_query) {
    if (normalized_query.empty())
        return true;
    return contains(to_lower_utf8(row.native_name), normalized_query) ||
           contains(to_lower_utf8(row.english_name), normalized_query) ||
           contains(row.code, normalized_query);
}

// Rows come from the catalogue, not from `stored`, so a stored code outside it gets no row and is
// gone from the list after the next save.
PinSelection::PinSelection(const std::vector<std::string>& stored) {
    rows_.reserve(languages::LANGUAGE_COUNT);
    for (const auto& lang : languages::ALL_LANGUAGES) {
        const bool english = lang.code == ENGLISH;
        const bool pinned =
            english || std::find(stored.begin(), stored.end(), lang.code) != stored.end();
        rows_.push_back(PinRow{std::string(lang.code), std::string(lang.native_name),
                               std::string(lang.english_name), pinned, !english});
    }
}

bool PinSelection::set_checked(std::string_view code, bool checked) {
    for (auto& row : rows_) {
        if (row.code != code)
            continue;
        if (row.enabled)
            row.checked = checked;
        // Returns the real state, not the requested one: clearing English answers true, so a check
        // box can be set back from the result.
        return row.checked;
    }
    return false;
}

bool PinSelection::is_checked(std::string_view code) const {
    for (const auto& row : rows_) {
        if (row.code == code)
            return row.checked;
    }
    return false;
}

// The indices refer to rows() and stay valid for the object's life, as no member adds, removes or
// reorders rows after construction.
std::vector<std::size_t> PinSelection::visible_rows(std::string_view query) const {
    const std::string q = normalize_query(query);
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (row_matches(rows_[i], q))
            out.push_back(i);
    }
    return out;
}

// The order of the stored list is not kept, because the rows are walked in catalogue order.
// English is put in first and skipped in the loop so that it appears once.
std::vector<std::string> PinSelection::saved_list() const {
    std::vector<std::string> out{std::string(ENGLISH)};
    for (const auto& row : rows_) {
        if (row.checked && row.code != ENGLISH)
            out.push_back(row.code);
    }
    return out;
}

bool save_pinned(Config& config, std::string_view pinned_key, const std::vector<std::string>& list,
                 const std::optional<std::filesystem::path>& config_path) {
    Json value = Json::array();
    for (const auto& code : list)
        value.push_back(code);
    // The Config and the file get the same JSON array, with the Config first, so the menu can use
    // the new pins even if the write fails.
    config.set(pinned_key, value);
    const bool written = save_config_key(pinned_key, value, config_path);
    logging::get("tray")->info("{} updated: {}", pinned_key, value.dump());
    return written;
}

}  // namespace quillet::tray
