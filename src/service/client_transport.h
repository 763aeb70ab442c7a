#pragma once
// The service's upstream transport on the process's shared HTTP client, so upstream calls
// reuse its keep-alive connections.
//
// Ownership and threading: the client must outlive this object; post() is safe from any
// number of threads, as HttpClient::send() is.
#include "core/net/http_client.h"
#include "service/upstream_transport.h"

namespace quillet::service {

class ClientTransport : public UpstreamTransport {
public:
    explicit ClientTransport(net::HttpClient& client, double connect_timeout_seconds = 10.0)
        : client_(client), connect_timeout_(connect_timeout_seconds) {}
    UpstreamReply post(UpstreamRequest request) override;

private:
    net::HttpClient& client_;
    double connect_timeout_;
};

}  // namespace quillet::service
