#pragma once
// The one way the service reaches its upstream: an HTTP POST with a ready-made body. Kept
// this narrow so the service logic does not depend on the HTTP client's own API.
//
// Threading: post() is called concurrently from every connection's thread; implementations
// must allow that (the shared client's keep-alive pool does).
#include <string>
#include <utility>
#include <vector>

#include "core/util/error.h"

namespace quillet::service {

// No HTTP reply: connection refused, name lookup or TLS failure, time-out.
class UpstreamUnreachable : public Error {
public:
    using Error::Error;
};

struct UpstreamRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
    std::string content_type;
    std::string body;
    double timeout_seconds = 120;  // each wait for the upstream
    double deadline_seconds = 0;   // the whole call, a slow trickle included; 0: none
};

struct UpstreamReply {
    long status = 0;
    std::string body;
};

class UpstreamTransport {
public:
    virtual ~UpstreamTransport() = default;
    // Throws UpstreamUnreachable when no reply arrives; any HTTP status is a reply.
    // Takes the request by value so a large body is moved, not copied.
    virtual UpstreamReply post(UpstreamRequest request) = 0;
};

}  // namespace quillet::service
