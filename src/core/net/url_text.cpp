#include "core/net/url_text.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/util/text.h"

namespace quillet::net {
namespace {

constexpr std::string_view AUTHORITY_ENDS = "/?#";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A byte of a host name as RFC 3986 writes it (unreserved, sub-delims, percent escapes), or
// of an internationalised name written as UTF-8.
bool is_host_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool is_port(std::string_view s) {
    if (s.empty() || s.size() > 5)
        return false;
    for (char c : s) {
        if (!is_digit(c))
            return false;
    }
    return std::stoi(std::string(s)) <= 65535;
}

// Whether s can be "host" or "host:port" ("[v6 address]" for the host included).
bool is_host_and_port(std::string_view s) {
    std::string_view host = s;
    std::string_view after_host;
    if (!s.empty() && s.front() == '[') {
        const size_t close = s.find(']');
        if (close == std::string_view::npos || close == 1)
            return false;
        for (char c : s.substr(1, close - 1)) {
            if (!is_host_byte(c) && c != ':')
                return false;
        }
        after_host = s.substr(close + 1);
    } else {
        const size_t colon = s.find(':');
        host = s.substr(0, colon);
        if (colon != std::string_view::npos)
            after_host = s.substr(colon);
        if (host.empty())
            return false;
        for (char c : host) {
            if (!is_host_byte(c))
                return false;
        }
    }
    if (after_host.empty())
        return true;
    return after_host.front() == ':' && is_port(after_host.substr(1));
}

std::string escape_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            out += fmt::format("\\x{:02x}", u);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

UrlLayout url_layout(std::string_view url) {
    UrlLayout layout;
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return layout;
    layout.authority = scheme_end + 3;
    const size_t first_end =
        std::min(url.find_first_of(AUTHORITY_ENDS, layout.authority), url.size());
    const std::string_view authority = url.substr(layout.authority, first_end - layout.authority);
    const size_t at = authority.rfind('@');
    layout.host = at == std::string_view::npos ? layout.authority : layout.authority + at + 1;
    layout.host_end = first_end;
    if (is_host_and_port(url.substr(layout.host, first_end - layout.host)))
        return layout;
    if (const size_t last_at = url.rfind('@');
        last_at != std::string_view::npos && last_at >= first_end) {
        layout.host = last_at + 1;
        layout.host_end = std::min(url.find_first_of(AUTHORITY_ENDS, layout.host), url.size());
    }
    return layout;
}

UrlParts split_url(std::string_view url) {
    UrlParts parts;
    const UrlLayout layout = url_layout(url);
    if (!layout.has_scheme())
        return parts;
    parts.scheme = text::to_lower_ascii(url.substr(0, layout.authority - 3));
    std::string_view host = url.substr(layout.host, layout.host_end - layout.host);
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close != std::string_view::npos) {
            if (host.substr(close + 1).starts_with(':'))
                port = host.substr(close + 2);
            host = host.substr(1, close - 1);
        }
    } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    parts.host = text::to_lower_ascii(host);
    if (is_port(port))
        parts.port = std::stoi(std::string(port));
    parts.rest = std::string(url.substr(layout.host_end));
    return parts;
}

std::string url_for_display(std::string_view url) {
    const UrlLayout layout = url_layout(url);
    if (!layout.has_credentials())
        return escape_controls(url);
    // The "@" stays, so the reader still sees that credentials are sent.
    return escape_controls(std::string(url.substr(0, layout.authority)) + "***" +
                           std::string(url.substr(layout.host - 1)));
}

}  // namespace quillet::net
