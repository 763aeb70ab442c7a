#include "core/speech/proxy_url.h"

#include "core/net/url_text.h"
#include "core/util/text.h"

namespace quillet {

bool is_default_proxy_address(std::string_view url) {
    const net::UrlParts parts = net::split_url(url);
    if (parts.scheme != "http" || parts.port != net::split_url(DEFAULT_PROXY_URL).port)
        return false;
    if (parts.host != "127.0.0.1" && parts.host != "localhost" && parts.host != "::1")
        return false;
    return parts.rest.find_first_not_of('/') == std::string::npos;
}

std::string normalize_proxy_url(std::string_view value) {
    std::string url = text::trim(value);
    if (url.empty() || is_default_proxy_address(url))
        return DEFAULT_PROXY_URL;
    return url;
}

std::string effective_proxy_url(const Config& config) {
    return normalize_proxy_url(config.get_string("proxy_url"));
}

}  // namespace quillet
