#include "service/embedded_service.h"

#include "core/net/url_text.h"
#include "core/speech/proxy_url.h"
#include "core/util/logging.h"

namespace quillet::service {
namespace {

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

bool is_loopback_host(const std::string& host) {
    return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1";
}

}  // namespace

ProxyUrlPlan plan_proxy_url(const std::string& proxy_url) {
    ProxyUrlPlan plan;
    const std::string url = normalize_proxy_url(proxy_url);
    const net::UrlParts parts = net::split_url(url);
    if (url == DEFAULT_PROXY_URL) {
        plan.embed = true;
        plan.host = parts.host;
        plan.port = static_cast<uint16_t>(parts.port);
        return plan;
    }
    if (parts.scheme != "https" && !is_loopback_host(parts.host)) {
        plan.warning = "proxy_url " + net::url_for_display(without_trailing_slashes(url)) +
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
    ProxyUrlPlan plan = plan_proxy_url(effective_proxy_url(config));
    if (!plan.warning.empty()) log->warn("{}", plan.warning);
    if (!plan.embed) return nullptr;
    base.bind_address = plan.host;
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
