#include "core/records/history.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/util/text.h"

namespace quillet {

namespace {

// Length in bytes of the white-space character at the start of s, or 0. The set is that of
// the trimming helpers: ASCII white space, separators U+001C-U+001F and the Unicode spaces.
size_t space_length(std::string_view s) {
    if (s.empty())
        return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f))
        return 1;
    auto is = [&](std::string_view seq) { return s.starts_with(seq); };
    if (is("\xc2\xa0") || is("\xc2\x85"))
        return 2;
    if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80) {
        unsigned char d = static_cast<unsigned char>(s[2]);
        if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf)
            return 3;
    }
    if (is("\xe2\x81\x9f") || is("\xe3\x80\x80") || is("\xe1\x9a\x80"))
        return 3;
    return 0;
}

size_t word_count(std::string_view s) {
    size_t words = 0;
    bool in_word = false;
    size_t i = 0;
    while (i < s.size()) {
        if (size_t n = space_length(s.substr(i))) {
            in_word = false;
            i += n;
        } else {
            if (!in_word)
                ++words;
            in_word = true;
            ++i;
        }
    }
    return words;
}

// Trim, strip . ! ? , from both ends, lower-case.
std::string normalise(std::string_view raw) {
    std::string s = text::trim(raw);
    auto punct = [](char c) { return c == '.' || c == '!' || c == '?' || c == ','; };
    size_t b = 0, e = s.size();
    while (b < e && punct(s[b]))
        ++b;
    while (e > b && punct(s[e - 1]))
        --e;
    return text::to_lower_ascii(std::string_view(s).substr(b, e - b));
}

std::string rstrip(std::string_view s) {
    // trim() also strips the front; a sentinel character keeps the front as it is.
    std::string t;
    t.reserve(s.size() + 1);
    t.push_back('x');
    t.append(s);
    return text::trim(t).substr(1);
}

}  // namespace

const std::vector<std::string>& History::HALLUCINATIONS() {
    static const std::vector<std::string> phrases = {"thank you",
                                                     "please subscribe",
                                                     "thanks for watching",
                                                     "thanks for watching!",
                                                     "thank you for watching",
                                                     ".",
                                                     "bye",
                                                     "you",
                                                     "thanks",
                                                     ""};
    return phrases;
}

History::History(std::filesystem::path path, Clock& clock)
    : store_({std::move(path), "history", MAX_ENTRIES, MAX_AGE_SECONDS}, clock) {}

bool History::should_record(std::string_view raw_text) {
    if (text::trim(raw_text).empty())
        return false;
    const auto& h = HALLUCINATIONS();
    if (std::find(h.begin(), h.end(), normalise(raw_text)) != h.end())
        return false;
    return word_count(raw_text) >= MIN_WORDS;
}

std::optional<double> History::add_entry(std::string_view raw_text, std::string_view source) {
    if (!should_record(raw_text))
        return std::nullopt;
    std::string trimmed = text::trim(raw_text);
    auto lock = store_.lock();
    Json entries = store_.read();
    const double now = store_.clock().now();
    Json entry = Json::object();
    entry["timestamp"] = now;
    entry["raw_text"] = trimmed;
    entry["word_count"] = word_count(trimmed);
    entry["source"] = (source == "pwa") ? "pwa" : "desktop";
    entries.push_back(std::move(entry));
    if (!store_.write(store_.purge(entries)))
        return std::nullopt;
    return now;
}

std::vector<Json> History::get_recent(size_t limit) { return store_.recent(limit); }

void History::clear_all() { store_.clear(); }

std::string History::relative_time(double timestamp, double now) {
    if (timestamp == 0)
        return "?";
    double age_seconds = std::max(0.0, std::floor(now - timestamp));
    auto age = static_cast<long long>(age_seconds);
    if (age < 60)
        return "just now";
    if (age < 3600)
        return fmt::format("{}m ago", age / 60);
    if (age < 86400)
        return fmt::format("{}h ago", age / 3600);
    long long days = age / 86400;
    if (days == 1)
        return "yesterday";
    return fmt::format("{}d ago", days);
}

std::string History::format_preview(const Json& entry, size_t max_chars) const {
    std::string raw;
    if (entry.is_object() && entry.contains("raw_text") && entry["raw_text"].is_string()) {
        raw = entry["raw_text"].get<std::string>();
    }
    if (text::utf8_length(raw) > max_chars)
        raw = rstrip(text::utf8_prefix(raw, max_chars)).append("…");
    bool pwa = entry.is_object() && entry.value("source", Json()) == Json("pwa");
    std::string label = pwa ? "📱 " : "";
    label.append(relative_time(records::entry_timestamp(entry), store_.clock().now()))
        .append(" — ")
        .append(raw);
    return label;
}

}  // namespace quillet
