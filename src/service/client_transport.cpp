#include "service/client_transport.h"

namespace quillet::service {

UpstreamReply ClientTransport::post(UpstreamRequest request) {
    net::HttpRequest out;
    out.method = "POST";
    out.url = request.url;
    out.headers.emplace_back("Content-Type", request.content_type);
    for (const auto& h : request.headers) out.headers.push_back(h);
    out.body = std::move(request.body);
    out.connect_timeout = connect_timeout_;
    out.read_timeout = request.timeout_seconds;
    try {
        net::HttpResponse reply = client_.send(out);
        return UpstreamReply{reply.status, std::move(reply.body)};
    } catch (const net::HttpError& e) {
        // The client's messages name the URL and the failure, never the headers.
        throw UpstreamUnreachable(e.what());
    }
}

}  // namespace quillet::service
