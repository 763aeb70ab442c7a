#include "service/client_transport.h"

namespace quillet::service {
namespace {

// Upstream replies are JSON text: a transcript with its segments, or a chat answer. A reply
// far past that is a broken or hostile upstream, and must not fill the memory.
constexpr std::size_t MAX_REPLY_BYTES = 32 * 1024 * 1024;

}  // namespace

UpstreamReply ClientTransport::post(UpstreamRequest request) {
    net::HttpRequest out;
    out.method = "POST";
    out.url = request.url;
    out.headers.emplace_back("Content-Type", request.content_type);
    for (const auto& h : request.headers) out.headers.push_back(h);
    out.body = std::move(request.body);
    out.connect_timeout = connect_timeout_;
    out.read_timeout = request.timeout_seconds;
    out.total_timeout = request.deadline_seconds;
    out.max_response_bytes = MAX_REPLY_BYTES;
    try {
        net::HttpResponse reply = client_.send(out);
        return UpstreamReply{reply.status, std::move(reply.body)};
    } catch (const net::HttpError& e) {
        // The client's messages name the URL and the failure, never the headers.
        throw UpstreamUnreachable(e.what());
    }
}

}  // namespace quillet::service
