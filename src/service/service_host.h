#pragma once
// One running transcription service: the HTTP(S) server, the service's routes and their
// settings, ready to start and stop. Used by quillet-service and by the desktop program's
// built-in service.
//
// Ownership and threading: the transport and the clock must outlive the host. start() and
// stop() are called from the owning thread; requests are served on the server's own
// connection threads (see core/net/http_server.h). The destructor stops the server.
#include <cstdint>
#include <memory>
#include <string>

#include "core/net/http_server.h"
#include "core/util/clock.h"
#include "service/service_settings.h"
#include "service/transcription_service.h"
#include "service/upstream_transport.h"

namespace quillet::service {

class ServiceHost {
public:
    ServiceHost(ServiceSettings settings, UpstreamTransport& transport, Clock& clock);
    ~ServiceHost();

    // Reads the TLS files when configured and starts serving. Throws net::ServerError
    // (port in use, bad certificate or key) with a reason a server admin can act on.
    void start();
    void stop();
    uint16_t port() const;
    // "http://127.0.0.1:8742" or "https://…"; a wildcard bind address shows as loopback.
    std::string base_url() const;

private:
    TranscriptionService service_;
    std::unique_ptr<net::HttpServer> server_;
};

}  // namespace quillet::service
