/*
 * Turns raw header values into checked strings and flags for the request handlers. Each reader
 * trims its input first, and the two that can refuse a value put the header's name in the
 * exception text, so the reply says which header was at fault. The Base64 reader passes its
 * decoded bytes through the UTF-8 check before it returns them.
 */
#include "service/request_headers.h"

#include "core/util/text.h"

namespace quillet::service {

std::string decode_base64_text(std::string_view value, std::string_view header) {
    std::string v = text::trim(value);
    auto bad = [&](const char* why) {
        return BadRequest(std::string(header) + " " + why);
    };
    while (!v.empty() && v.back() == '=') v.pop_back();
    // Four characters carry three bytes, so a remainder of 2 or 3 gives one or two more bytes, but
    // a lone character holds 6 bits and cannot fill one.
    if (v.size() % 4 == 1) throw bad("is not valid Base64");
    std::string out;
    out.reserve(v.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char ch : v) {
        int d;
        if (ch >= 'A' && ch <= 'Z') d = ch - 'A';
        else if (ch >= 'a' && ch <= 'z') d = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9') d = ch - '0' + 52;
        else if (ch == '+') d = 62;
        else if (ch == '/') d = 63;
        else throw bad("is not valid Base64");
        // Worked case: "QUI" gives 16, 20 and 8. After U, acc is 1044 with 12 bits, and 1044 >> 4
        // is 65 ('A'); after I, 10 bits are pending and the next byte is 66 ('B'). The 2 bits left
        // over are dropped.
        acc = (acc << 6) | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    if (!is_valid_utf8(out)) throw bad("does not hold UTF-8 text");
    return out;
}

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n;
        unsigned cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // i + n is the index of the last continuation byte, so a sequence cut off at the end is
        // refused before the loop can read past it.
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

std::string language_header(const std::optional<std::string>& value, std::string_view header) {
    if (!value) return {};
    std::string v = text::to_lower_ascii(text::trim(*value));
    if (v.empty()) return {};
    bool ok = v.size() >= 2 && v.size() <= 16;
    for (char ch : v) {
        ok = ok && ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-');
    }
    if (!ok) throw BadRequest(std::string(header) + " is not a language code");
    return v;
}

bool cleanup_header(const std::optional<std::string>& value) {
    if (!value) return true;
    std::string v = text::to_lower_ascii(text::trim(*value));
    return !(v == "false" || v == "0" || v == "no" || v == "off");
}

}  // namespace quillet::service
