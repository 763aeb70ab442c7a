#include "service/embedded_service.h"

#include "core/net/url_text.h"
#include "core/util/logging.h"
#include "core/util/text.h"

namespace quillet::service {
namespace {

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

struct UrlParts {
    std::string scheme, host;
    int port = -1;
};

// Just enough of a URL to see its scheme, host and port.
UrlParts split_url(const std::string& url) {
    UrlParts p;
    auto sep = url.find("://");
    if (sep == std::string::npos) return p;
    p.scheme = text::to_lower_ascii(url.substr(0, sep));
    std::string rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    std::string port_text;
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        p.host = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < rest.size() && rest[close + 1] == ':') {
            port_text = rest.substr(close + 2);
        }
    } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
        p.host = rest.substr(0, colon);
        port_text = rest.substr(colon + 1);
    } else {
        p.host = rest;
    }
    p.host = text::to_lower_ascii(p.host);
    if (!port_text.empty()) {
        try {
            p.port = std::stoi(port_text);
        } catch (const std::exception&) {
            p.port = -1;
        }
    }
    return p;
}

bool is_loopback_host(const std::string& host) {
    return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1";
}

}  // namespace

ProxyUrlPlan plan_proxy_url(const std::string& proxy_url) {
    ProxyUrlPlan plan;
    std::string url = without_trailing_slashes(text::trim(proxy_url));
    UrlParts parts = split_url(url);
    if (url == without_trailing_slashes(DEFAULT_PROXY_URL)) {
        plan.embed = true;
        plan.host = parts.host.empty() ? "127.0.0.1" : parts.host;
        plan.port = static_cast<uint16_t>(parts.port > 0 ? parts.port
                                                         : (parts.scheme == "https" ? 443 : 80));
        return plan;
    }
    if (parts.scheme != "https" && !is_loopback_host(parts.host)) {
        plan.warning = "proxy_url " + net::url_for_display(url) +
                       " is neither HTTPS nor on this computer: recordings and your Groq API "
                       "key would cross the network unencrypted";
    }
    return plan;
}

EmbeddedService::EmbeddedService(ServiceSettings settings, net::HttpClient& client, Clock& clock)
    : transport_(client), host_(std::move(settings), transport_, clock) {}

std::unique_ptr<EmbeddedService> EmbeddedService::start_for(const Config& config,
                                                            net::HttpClient& client, Clock& clock,
                                                            ServiceSettings base) {
    auto log = logging::get("service");
    ProxyUrlPlan plan = plan_proxy_url(config.get_string("proxy_url", DEFAULT_PROXY_URL));
    if (!plan.warning.empty()) log->warn("{}", plan.warning);
    if (!plan.embed) return nullptr;
    base.bind_address = plan.host == "localhost" ? "127.0.0.1" : plan.host;
    base.port = plan.port;
    base.tls_cert_file.clear();
    base.tls_key_file.clear();
    base.shared_key.clear();
    auto service = std::make_unique<EmbeddedService>(std::move(base), client, clock);
    try {
        service->host_.start();
    } catch (const Error& e) {
        log->error("The built-in transcription service could not start: {}. Cloud dictation "
                   "needs it, or a proxy_url of a transcription service.",
                   e.what());
        return nullptr;
    }
    log->info("Built-in transcription service ready at {}", service->base_url());
    return service;
}

}  // namespace quillet::service
