#pragma once
// How a URL from the settings is shown in logs and on the console. A proxy or receiver
// behind basic authentication is written "https://user:token@host/"; libcurl sends those
// credentials, and the log and the start-up banner must not repeat them.
//
// Threading: pure function.
#include <string>

namespace quillet::net {

// The URL with anything between "://" and the last "@" of its authority replaced by "***"
// ("https://***@host/path"); unchanged when it has no credentials or no scheme.
inline std::string url_for_display(const std::string& url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos)
        return url;
    const auto authority = scheme_end + 3;
    const auto authority_end = url.find_first_of("/?#", authority);
    const auto at = url.rfind('@', authority_end == std::string::npos ? std::string::npos
                                                                     : authority_end - 1);
    if (at == std::string::npos || at < authority)
        return url;
    return url.substr(0, authority) + "***" + url.substr(at);
}

}  // namespace quillet::net
