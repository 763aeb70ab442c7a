#pragma once
// Test-side HTTP tools for loopback servers: a plain libcurl call that reports status and
// body, and a raw socket exchange for requests no well-behaved client would send.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quillet::testing {

struct CurlReply {
    long status = 0;        // 0 when no HTTP reply arrived
    std::string body;
    std::string error;      // libcurl's message when the transfer failed
};

struct CurlPart {
    std::string name;
    std::string data;
    std::string filename;      // empty: a plain field
    std::string content_type;  // for file parts
};

struct CurlRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;                  // sent when not empty (or when method is POST)
    std::vector<CurlPart> parts;       // multipart/form-data when not empty
    std::string ca_pem;                // trust exactly this certificate (HTTPS)
    long timeout_seconds = 20;
    long tls_max = 0;  // CURL_SSLVERSION_MAX_* to cap the client's TLS version
    long tls_min = 0;  // CURL_SSLVERSION_* to force the client's lowest TLS version
};

CurlReply curl_call(const CurlRequest& request);

// Connects to 127.0.0.1:port, writes `bytes` (in pieces of `chunk` bytes, `pause_ms`
// apart), then reads until the server closes or `read_timeout_ms` passes without data.
struct RawReply {
    std::string received;
    bool closed_by_server = false;
    bool write_failed = false;  // the server closed while we were still sending
};
RawReply raw_exchange(uint16_t port, const std::string& bytes, int read_timeout_ms = 5000,
                      size_t chunk = 0, int pause_ms = 0);

// The status code of the first HTTP status line in `received`, or 0.
int status_of(const std::string& received);

// Certificates for TLS tests: TestCertificate::make() in support/loopback_server.h.

}  // namespace quillet::testing
