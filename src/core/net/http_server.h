#pragma once
// A small HTTP(S) server over libmicrohttpd: routes with path parameters, URL-encoded and
// multipart forms, static files, a per-request peer guard, JSON error replies
// {"detail": "..."} and hard limits on everything a client controls. Used by the
// transcription service and the phone companion.
//
// Threading: every connection gets its own thread (libmicrohttpd's thread-per-connection
// mode), and a route's handler runs on that thread. Handlers may therefore block (an
// upstream call of several seconds stalls only its own client), but different connections
// call the same handler concurrently, so handlers must be thread-safe. The peer guard runs
// on the same thread, before the handler. Routes are fixed before start(); start() and
// stop() are called from one owning thread. The destructor stops the server and waits
// for running handlers to return.
//
// Limits: a request whose headers exceed `max_header_bytes` (or the per-connection memory
// pool) gets 431 or has its connection closed; a declared body over the route's limit gets
// 413 before any of it is read; an undeclared (chunked) body that grows over the limit has
// its connection closed; a client silent for `read_timeout_seconds` is disconnected; beyond
// `max_connections` (or `max_connections_per_ip`) new connections are refused. A request with
// more than one Content-Length header gets 400 from its headers alone.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/error.h"

namespace quillet::net {

// Raised when the server cannot start (port in use, unreadable or invalid PEM, no TLS).
class ServerError : public Error {
public:
    using Error::Error;
};

struct UploadedFile {
    std::string filename;
    std::string content_type;
    std::string data;
};

struct ServerRequest {
    std::string method;
    std::string path;  // percent-decoded, without the query
    std::map<std::string, std::string> path_params;
    std::string peer_address;  // numeric IPv4 or IPv6 address of the client

    // Header names are stored lower-cased; header() looks them up case-insensitively.
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> query;
    // BodyKind::Raw routes: the body as received.
    std::string body;
    // BodyKind::Form routes: plain fields and file parts. A form that stops before its end or
    // gives a name twice gets 400 and never reaches the handler.
    std::map<std::string, std::string> form;
    std::map<std::string, UploadedFile> files;

    std::optional<std::string> header(const std::string& name) const;
    std::optional<std::string> query_param(const std::string& name) const;
};

struct ServerResponse {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    static ServerResponse json(int status, const nlohmann::ordered_json& value);
    // The error reply every route uses: {"detail": detail} plus any extra members.
    static ServerResponse error(int status, const std::string& detail,
                              const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());
    static ServerResponse text(int status, std::string body);
};

using Handler = std::function<ServerResponse(const ServerRequest&)>;

enum class BodyKind {
    None,  // any body is refused with 413
    Raw,   // kept in ServerRequest::body (JSON and other payloads)
    Form,  // application/x-www-form-urlencoded or multipart/form-data, parsed into form/files
};

struct Route {
    std::string method;   // "GET", "POST", ...
    std::string pattern;  // "/v1/items/{id}": a "{name}" segment matches one path segment
    BodyKind body = BodyKind::None;
    size_t max_body_bytes = 64 * 1024;
    Handler handler;
};

struct ServerLimits {
    size_t max_header_bytes = 16 * 1024;
    unsigned max_connections = 64;
    unsigned max_connections_per_ip = 0;      // 0: no per-address limit
    size_t connection_memory_bytes = 64 * 1024;  // libmicrohttpd's pool per connection
    unsigned read_timeout_seconds = 30;          // idle time before a client is dropped
    size_t thread_stack_bytes = 0;               // 0: the system default
};

struct TlsPem {
    std::string certificate_pem;  // the certificate chain, leaf first
    std::string private_key_pem;
};

// Reads a certificate and key from PEM files; throws ServerError naming the file.
TlsPem load_tls_pem(const std::string& cert_path, const std::string& key_path);

struct ServerOptions {
    std::string bind_address = "127.0.0.1";  // numeric IPv4 or IPv6; "0.0.0.0" for all
    uint16_t port = 0;                        // 0: the system picks one (see port())
    std::optional<TlsPem> tls;                // when set, HTTPS only, TLS 1.2 or newer
    ServerLimits limits;
    // Called with the client's address for every request before its route; false answers
    // 403 without running the handler.
    std::function<bool(const std::string& peer_address)> peer_guard;
    std::string log_name = "http_server";  // the module name of this server's logger
};

class HttpServer {
public:
    explicit HttpServer(ServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Before start() only.
    void add_route(Route route);
    // GET url_prefix + "/<relative path>" serves the file under `directory`; a request for
    // the prefix itself (or a directory) serves its index.html. Paths that leave the
    // directory (by "..", an absolute part or a symbolic link) are answered 404.
    void add_static(const std::string& url_prefix, const std::string& directory);

    // Binds and starts serving; throws ServerError with the reason when it cannot.
    void start();
    // Stops accepting, closes connections and waits for running handlers. Idempotent.
    void stop();
    bool running() const;
    // The bound port (the chosen one when the options asked for 0).
    uint16_t port() const;
    bool uses_tls() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillet::net
