#pragma once
// How a URL from the settings is read and shown. A proxy or receiver behind basic
// authentication is written "https://user:token@host/"; libcurl sends those credentials, and
// the log and the start-up banner must not repeat them. A settings value may also hold line
// breaks or other control characters, which must not reach the console or the log as such.
//
// Threading: pure functions.
#include <cstddef>
#include <string>
#include <string_view>

namespace quillet::net {

// Where the parts of "scheme://credentials@host:port/path?query#fragment" lie in a URL.
// The authority ends at the first "/", "?" or "#" after "://", unless what stands before that
// character cannot be a host (and port) while an "@" comes later: then the credentials hold
// one of those characters, and they are taken to run up to the last "@" of the whole URL.
// Hiding part of a path is the lesser harm than showing a password.
struct UrlLayout {
    static constexpr size_t npos = std::string_view::npos;
    size_t authority = npos;  // just after "://"; npos when the text has none
    size_t host = npos;       // first byte of the host, after the credentials' "@"
    size_t host_end = npos;   // just after the host and port: the path, query, fragment or end

    bool has_scheme() const { return authority != npos; }
    bool has_credentials() const { return has_scheme() && host > authority; }
};
UrlLayout url_layout(std::string_view url);

// The parts of a URL as url_layout() finds them.
struct UrlParts {
    std::string scheme;  // lower case; empty when there is no "://"
    std::string host;    // lower case; an IPv6 literal without its brackets
    int port = -1;       // -1 when none is written or it is not a port number
    std::string rest;    // path, query and fragment, as written
};
UrlParts split_url(std::string_view url);

// The URL for the console and the log: its credentials replaced by "***"
// ("https://***@host/path"), and every control character written as an escape ("\r", "\n",
// "\t", "\x00", "\x7f"), so a value cannot start a line of its own.
std::string url_for_display(std::string_view url);

}  // namespace quillet::net
