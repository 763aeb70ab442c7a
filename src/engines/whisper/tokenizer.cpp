/*
 * Turns a vocabulary list into lookups between ids and strings, and turns generated ids back into
 * UTF-8 text. Loading picks a file format, then the constructor indexes the strings and resolves
 * the special ids. Decoding runs the byte mapping backwards: characters of the token strings
 * become bytes, the bytes of all tokens are joined, and only then is the result checked as UTF-8,
 * because one character may be split across tokens.
 */
#include "engines/whisper/tokenizer.h"

#include <array>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace quillet::whisper {
namespace {

// Printable Latin-1 bytes stand for themselves; the other 68 bytes, in order, take the
// code points from 256 upwards.
const std::array<char32_t, 256>& byte_table() {
    // Bytes 0 to 32, 127 to 160 and 173 get substitutes. Space, byte 32, is the 33rd of them and
    // becomes 256 + 32 = 288, so a word with a leading space starts with U+0120 in the vocabulary.
    static const std::array<char32_t, 256> table = [] {
        std::array<char32_t, 256> t{};
        char32_t next = 256;
        for (unsigned b = 0; b < 256; ++b) {
            bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
            t[b] = printable ? b : next++;
        }
        return t;
    }();
    return table;
}

// The inverse of byte_table(). No two bytes share a code point, so no entry overwrites another.
const std::map<char32_t, unsigned char>& unicode_table() {
    static const std::map<char32_t, unsigned char> table = [] {
        std::map<char32_t, unsigned char> m;
        for (unsigned b = 0; b < 256; ++b)
            m[byte_table()[b]] = static_cast<unsigned char>(b);
        return m;
    }();
    return table;
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i. Invalid
// sequences yield U+FFFD for one byte.
char32_t next_code_point(const std::string& s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xC4 >> 5 is 6, so two bytes. A continuation byte
    // in lead position matches no case and gives 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    // Tail bytes are masked but not checked, so a bad tail still produces a code point; decode()
    // tests the tail itself. Example: 0xC4 0xA0 gives (4 << 6) | 32 = 288.
    for (size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    i += len;
    return cp;
}

std::vector<std::string> read_json_vocabulary(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw VocabularyError("Cannot open " + path.string());
    nlohmann::json j;
    try {
        in >> j;
    } catch (const nlohmann::json::exception& e) {
        throw VocabularyError(path.string() + " is not valid JSON (" + e.what() + ")");
    }
    if (!j.is_array())
        throw VocabularyError(path.string() + " is not a list of tokens");
    std::vector<std::string> tokens;
    tokens.reserve(j.size());
    for (const auto& t : j) {
        if (!t.is_string())
            throw VocabularyError(path.string() + " holds a token that is not text");
        tokens.push_back(t.get<std::string>());
    }
    return tokens;
}

std::vector<std::string> read_text_vocabulary(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw VocabularyError("Cannot open " + path.string());
    std::vector<std::string> tokens;
    std::string line;
    while (std::getline(in, line)) {
        // The file is opened in binary mode, so a CRLF line keeps its carriage return, which would
        // make every name lookup miss.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Empty lines are kept: a token's id is its line position, and skipping one would shift
        // all later ids.
        tokens.push_back(line);
    }
    return tokens;
}

}  // namespace

char32_t byte_to_unicode(unsigned char b) {
    return byte_table()[b];
}

Tokenizer Tokenizer::load(const std::filesystem::path& dir) {
    if (std::filesystem::exists(dir / "vocabulary.json")) {
        return Tokenizer(read_json_vocabulary(dir / "vocabulary.json"));
    }
    if (std::filesystem::exists(dir / "vocabulary.txt")) {
        return Tokenizer(read_text_vocabulary(dir / "vocabulary.txt"));
    }
    throw VocabularyError("The Whisper model in " + dir.string() +
                          " has no vocabulary.json or vocabulary.txt; download the model again");
}

Tokenizer::Tokenizer(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {
    // emplace() keeps the first entry, so a repeated string resolves to its lowest id.
    for (size_t i = 0; i < tokens_.size(); ++i)
        index_.emplace(tokens_[i], static_cast<int>(i));
    auto need = [&](const char* name) {
        auto id = find(name);
        if (!id)
            throw VocabularyError(std::string("The vocabulary lacks the token ") + name);
        return *id;
    };
    eot_ = need("<|endoftext|>");
    sot_ = need("<|startoftranscript|>");
    // These two may be absent without failing the load; callers see an empty optional.
    no_timestamps_ = find("<|notimestamps|>");
    transcribe_ = find("<|transcribe|>");
    // Language tokens sit right after SOT, up to the first task token.
    for (size_t i = static_cast<size_t>(sot_) + 1; i < tokens_.size(); ++i) {
        const std::string& t = tokens_[i];
        if (t.size() < 5 || t.rfind("<|", 0) != 0 || t.substr(t.size() - 2) != "|>")
            break;
        // "<|en|>" has 6 characters, so this takes 2 from offset 2: "en". Task tokens have the
        // same shape, which is why they are told apart by name.
        std::string code = t.substr(2, t.size() - 4);
        if (code == "translate" || code == "transcribe" || code == "startoflm")
            break;
        languages_[code] = static_cast<int>(i);
    }
}

std::optional<int> Tokenizer::find(const std::string& token) const {
    auto it = index_.find(token);
    if (it == index_.end())
        return std::nullopt;
    return it->second;
}

std::optional<int> Tokenizer::language_token(const std::string& code) const {
    auto it = languages_.find(code);
    if (it == languages_.end())
        return std::nullopt;
    return it->second;
}

std::string Tokenizer::language_code(int id) const {
    for (const auto& [code, tid] : languages_) {
        if (tid == id)
            return code;
    }
    return {};
}

std::string Tokenizer::decode(const std::vector<int>& ids) const {
    std::string bytes;
    const auto& table = unicode_table();
    for (int id : ids) {
        // Ids from EOT upwards are special tokens and are dropped; the size test guards the index
        // below.
        if (id < 0 || id >= eot_ || static_cast<size_t>(id) >= tokens_.size())
            continue;
        const std::string& t = tokens_[static_cast<size_t>(id)];
        for (size_t i = 0; i < t.size();) {
            char32_t cp = next_code_point(t, i);
            auto b = table.find(cp);
            if (b != table.end())
                bytes.push_back(static_cast<char>(b->second));
        }
    }
    // A window can end inside a multi-byte character; such bytes become U+FFFD so the text
    // stays valid UTF-8 for everything downstream.
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        size_t start = i;
        char32_t cp = next_code_point(bytes, i);
        bool valid_tail = true;
        for (size_t k = start + 1; k < i; ++k) {
            valid_tail = valid_tail && (static_cast<unsigned char>(bytes[k]) & 0xc0) == 0x80;
        }
        // The length tells an invalid byte from a real U+FFFD in the text, which takes three bytes
        // and is copied unchanged below.
        if (cp == 0xFFFD && i - start == 1) {
            out += "\xEF\xBF\xBD";
        } else if (!valid_tail) {
            out += "\xEF\xBF\xBD";
            // Only the lead byte is given up. For E2 41 42 the output is U+FFFD followed by "AB",
            // because the next pass resumes at 41.
            i = start + 1;
        } else {
            out.append(bytes, start, i - start);
        }
    }
    return out;
}

}  // namespace quillet::whisper
