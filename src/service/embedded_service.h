#pragma once
// The transcription service inside the desktop program. With `proxy_url` at its default
// (a loopback address on a fixed port) the desktop serves the service itself, on loopback
// only, and the user needs nothing but their own Groq key; any other `proxy_url` (a team's
// server) is used as it is.
//
// Ownership and threading: start-up calls start_for() once on the main thread and keeps
// the returned object for the life of the process; the HTTP client and the clock must
// outlive it. Requests are served on the server's own threads.
#include <cstdint>
#include <memory>
#include <string>

#include "core/net/http_client.h"
#include "core/settings/config.h"
#include "core/util/clock.h"
#include "service/client_transport.h"
#include "service/service_host.h"
#include "service/service_settings.h"

namespace quillet::service {

struct ProxyUrlPlan {
    bool embed = false;          // serve the service in-process
    std::string host;            // where to serve it (embed only)
    uint16_t port = 0;
    std::string warning;         // non-empty: tell the user once, at start-up
};

// What start-up does with a `proxy_url`: embed the service when normalize_proxy_url makes
// it DEFAULT_PROXY_URL (empty, or the default address in another spelling), so the client
// finds it there; warn when it is neither HTTPS nor a loopback address.
ProxyUrlPlan plan_proxy_url(const std::string& proxy_url);

class EmbeddedService {
public:
    // Reads Config `proxy_url` as the client does (effective_proxy_url), logs the plan's
    // warning once, and when the plan embeds, starts the service on loopback and returns it.
    // Returns nullptr when the service is remote, or when it cannot start (the port is
    // taken): that is logged as an error and the desktop program keeps running. `base`
    // supplies the upstream URLs and models; its network, TLS and shared-key settings are
    // replaced (loopback, plain HTTP, the user's own key only).
    static std::unique_ptr<EmbeddedService> start_for(const Config& config,
                                                      net::HttpClient& client, Clock& clock,
                                                      ServiceSettings base = {});

    uint16_t port() const { return host_.port(); }
    std::string base_url() const { return host_.base_url(); }

    EmbeddedService(ServiceSettings settings, net::HttpClient& client, Clock& clock);

private:
    ClientTransport transport_;
    ServiceHost host_;
};

}  // namespace quillet::service
