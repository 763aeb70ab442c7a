#pragma once
// The one HTTP client of the process, on libcurl. Every outgoing call (transcription service,
// language-model providers, remote receiver, health checks, update downloads) goes through one
// HttpClient so that connections, DNS answers and TLS sessions are reused across calls and
// threads: consecutive dictations skip the TCP and TLS set-up.
//
// Time-outs: `connect_timeout` bounds name lookup, TCP connect and the TLS handshake;
// `read_timeout` bounds every single wait for the server once the request is under way (no
// byte sent or received for that long), not the whole transfer, so a long upload or a slowly
// streamed reply is never cut off while it makes progress. A caller that must have the whole reply by
// a given time (a reply that arrives later reaches nobody) adds `total_timeout`, and one that
// expects a small reply bounds it with `max_response_bytes`.
//
// Ownership and threading: main creates one HttpClient and passes it by reference; it must
// outlive every call. send() and the helpers are safe to call from any number of threads at
// once; each call runs on the calling thread and blocks it until the reply or an error.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/error.h"

namespace quillet::net {

using Json = nlohmann::ordered_json;
// Header name and value pairs, sent and received in this order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Base of every failure of the HTTP client; also raised as such for a request that cannot be
// built (a header with a line break in it).
class HttpError : public Error {
  public:
    using Error::Error;
};

// The request could not be made or completed on the wire (the connection dropped mid-reply).
class TransportError : public HttpError {
  public:
    using HttpError::HttpError;
};

// No connection could be made: malformed URL, name lookup, refused, connect time-out, TLS
// failure (handshake, certificate).
class ConnectError : public TransportError {
  public:
    using TransportError::TransportError;
};

// Connected, but the server went quiet for longer than the read time-out, or the whole
// reply took longer than the total time-out.
class TimeoutError : public TransportError {
  public:
    using TransportError::TransportError;
};

// The server answered with a status of 400 or above.
class HttpStatusError : public HttpError {
  public:
    HttpStatusError(long status, std::string body);
    long status() const { return status_; }
    const std::string& body() const { return body_; }

  private:
    long status_;
    std::string body_;
};

// The reply was expected to be JSON and is not.
class ParseError : public HttpError {
  public:
    using HttpError::HttpError;
};

// One file part of a multipart/form-data body.
struct MultipartFile {
    std::string field;         // form field name
    std::string filename;      // file name announced to the server
    std::string content_type;  // the part's Content-Type
    std::string data;          // the file's bytes
};

struct HttpRequest {
    std::string method = "POST";
    std::string url;
    // Sent in this order after the few headers libcurl adds itself (Host, User-Agent,
    // Accept). An empty value is sent as an empty header, not dropped.
    Headers headers;
    std::string body;                   // raw body (ignored when `file` is set)
    std::optional<MultipartFile> file;  // multipart/form-data with this one file part
    double connect_timeout = 10.0;      // seconds
    double read_timeout = 30.0;         // seconds, per wait for the server
    double total_timeout = 0;           // seconds for the whole call, connecting included; 0: none
    std::size_t max_response_bytes = 0;  // a longer reply body fails the call; 0: no limit
};

struct HttpResponse {
    long status = 0;
    Headers headers;
    std::string body;

    // The body parsed as JSON; throws ParseError when it is not JSON.
    Json json() const;
    // Throws HttpStatusError (status and whole body) when the status is 400 or above.
    const HttpResponse& raise_for_status() const;
};

// Extras for deployments and tests.
struct HttpClientOptions {
    // PEM certificates to trust instead of the system store (a self-hosted service with its
    // own certificate authority; the loopback servers of the tests). Empty: system store.
    std::string ca_pem;
    std::string user_agent;  // empty: "Quillet/<version>"
};

class HttpClient {
  public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Performs one request and returns whatever status the server answered. Throws
    // ConnectError, TimeoutError or TransportError when no complete reply arrived, HttpError
    // for a request that cannot be sent as given.
    HttpResponse send(const HttpRequest& request);

    // POST of a JSON body ("Content-Type: application/json" is added unless `headers` has
    // one). The body is serialised in the object's own member order.
    HttpResponse post_json(const std::string& url, const Headers& headers, const Json& body,
                           double connect_timeout, double read_timeout);

    // POST of a multipart/form-data body with one file part.
    HttpResponse post_multipart(const std::string& url, const Headers& headers, MultipartFile file,
                                double connect_timeout, double read_timeout);

    // TCP connections this client has opened so far (a reused connection does not count).
    std::size_t connections_opened() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillet::net
