/*
 * Builds the HTTP server from the service's settings and ties its life to the routes that call
 * into the service. Starting turns settings into server options, loads TLS or checks for plain
 * HTTP on a public address, registers the routes and only then starts the server. The port and the
 * URL scheme are read from the server object, so before the first start they are 0 and http.
 */
#include "service/service_host.h"

#include "core/util/logging.h"

namespace quillet::service {
namespace {

bool is_loopback_address(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1" || address == "localhost";
}

}  // namespace

ServiceHost::ServiceHost(ServiceSettings settings, UpstreamTransport& transport, Clock& clock)
    : service_(std::move(settings), transport, clock) {}

// The routes hold a pointer to service_, so the server is stopped while service_ is still alive.
ServiceHost::~ServiceHost() { stop(); }

void ServiceHost::start() {
    if (server_ && server_->running()) return;
    const ServiceSettings& s = service_.settings();
    net::ServerOptions options;
    options.bind_address = s.bind_address;
    options.port = s.port;
    options.log_name = "service";
    options.limits.max_connections = s.max_connections;
    options.limits.read_timeout_seconds = s.read_timeout_seconds;
    if (!s.tls_cert_file.empty()) {
        // Loaded before server_ is replaced, so a throw here leaves the earlier server object in
        // place.
        options.tls = net::load_tls_pem(s.tls_cert_file, s.tls_key_file);
    } else if (!is_loopback_address(s.bind_address)) {
        logging::get("service")->warn(
            "Serving plain HTTP on {}: API keys and recordings cross the network unencrypted. "
            "Set tls_cert_file and tls_key_file, or put the service behind an HTTPS proxy.",
            s.bind_address);
    }
    server_ = std::make_unique<net::HttpServer>(std::move(options));
    service_.register_routes(*server_);
    server_->start();
}

void ServiceHost::stop() {
    if (server_) server_->stop();
}

uint16_t ServiceHost::port() const { return server_ ? server_->port() : 0; }

std::string ServiceHost::base_url() const {
    const ServiceSettings& s = service_.settings();
    std::string host = s.bind_address;
    if (host == "0.0.0.0") host = "127.0.0.1";
    if (host == "::") host = "::1";
    // An IPv6 host needs brackets to keep its colons apart from the port's: "::" ends up as
    // "[::1]".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return std::string(server_ && server_->uses_tls() ? "https" : "http") + "://" + host + ":" +
           std::to_string(port());
}

}  // namespace quillet::service
