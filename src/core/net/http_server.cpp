#include "core/net/http_server.h"

#include <microhttpd.h>

#include <cstdarg>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>

#include "core/net/http_form.h"
#include "core/net/http_paths.h"
#include "core/util/atomic_file.h"
#include "core/util/error.h"
#include "core/util/logging.h"
#include "core/util/text.h"
#include "platform/system_calls.h"

namespace quillet::net {

namespace {

// GnuTLS priorities: the library's normal cipher choice, protocol versions 1.2 and 1.3 only.
constexpr const char* TLS_PRIORITIES = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

struct StaticMount {
    std::string prefix;
    std::string directory;
};

}  // namespace

struct HttpServer::Impl {
    ServerOptions options;
    logging::Logger log;
    std::vector<Route> routes;
    std::vector<StaticMount> mounts;
    MHD_Daemon* daemon = nullptr;
    uint16_t bound_port = 0;
};

namespace {

// What one request carries between libmicrohttpd's calls of the access handler.
struct RequestState {
    ServerRequest request;
    const Route* route = nullptr;
    size_t received = 0;
    std::unique_ptr<FormReader> form;        // BodyKind::Form routes
    std::optional<std::string> form_refusal;  // the form is refused; the rest is skipped
    bool responded = false;
};

MHD_Result queue(MHD_Connection* connection, const ServerResponse& reply) {
    MHD_Response* response = MHD_create_response_from_buffer(
        reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.c_str());
    for (const auto& [name, value] : reply.headers) {
        MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    MHD_Result ok = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    return ok;
}

MHD_Result respond(RequestState& state, MHD_Connection* connection, const ServerResponse& reply) {
    state.responded = true;
    return queue(connection, reply);
}

std::string peer_of(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) return {};
    std::string out = system_calls::numeric_host(info->client_addr);
    // IPv4 clients of a dual-stack socket appear as ::ffff:a.b.c.d; guards expect a.b.c.d.
    if (text::starts_with(out, "::ffff:") && out.find('.') != std::string::npos) out.erase(0, 7);
    return out;
}

struct HeaderCollector {
    std::map<std::string, std::string>* headers;
    size_t bytes = 0;
    unsigned content_lengths = 0;
};

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* c = static_cast<HeaderCollector*>(cls);
    std::string name = text::to_lower_ascii(key ? key : "");
    std::string v = value ? value : "";
    c->bytes += name.size() + v.size() + 4;
    if (name == "content-length") ++c->content_lengths;
    auto [it, fresh] = c->headers->emplace(name, v);
    if (!fresh) it->second += ", " + v;  // repeated headers fold as HTTP allows
    return MHD_YES;
}

MHD_Result collect_query(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* query = static_cast<std::map<std::string, std::string>*>(cls);
    if (key) query->emplace(key, value ? value : "");
    return MHD_YES;
}

std::optional<size_t> declared_length(const ServerRequest& request) {
    auto it = request.headers.find("content-length");
    if (it == request.headers.end()) return std::nullopt;
    try {
        size_t pos = 0;
        unsigned long long n = std::stoull(it->second, &pos);
        if (pos != it->second.size()) return std::nullopt;
        return static_cast<size_t>(n);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

MHD_Result serve_file(RequestState& state, MHD_Connection* connection,
                      const std::filesystem::path& file) {
    // The served files are the small pages of the phone app; reading them whole keeps the
    // server free of file-descriptor calls that differ between systems.
    std::string body;
    try {
        body = atomic_file::read(file);
    } catch (const Error&) {
        return respond(state, connection, ServerResponse::error(404, "Not found"));
    }
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            content_type_for(file).c_str());
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    state.responded = true;
    MHD_Result ok = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return ok;
}

// The first call of a request: headers are complete, no body has been read yet. Anything
// refused here is refused before the client uploads its body.
MHD_Result begin_request(HttpServer::Impl& impl, RequestState& state,
                         MHD_Connection* connection) {
    ServerRequest& req = state.request;
    HeaderCollector headers{&req.headers};
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_header, &headers);
    if (headers.bytes + req.path.size() > impl.options.limits.max_header_bytes) {
        return respond(state, connection, ServerResponse::error(431, "Request headers too large"));
    }
    // Two lengths leave the body's end to whichever one a reader believes: libmicrohttpd
    // reads by the first, a proxy in front may read by the last, and the bytes between pass
    // for a request of their own on one side. Folded, they also read as no length at all.
    if (headers.content_lengths > 1) {
        return respond(state, connection, ServerResponse::error(400, "The request has more than "
                                                                     "one Content-Length header"));
    }
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect_query, &req.query);
    req.peer_address = peer_of(connection);
    if (impl.options.peer_guard && !impl.options.peer_guard(req.peer_address)) {
        impl.log->warn("Refused {} {} from {}", req.method, req.path, req.peer_address);
        return respond(state, connection, ServerResponse::error(403, "Forbidden"));
    }

    bool path_known = false;
    for (const Route& route : impl.routes) {
        auto params = match_route(route.pattern, req.path);
        if (!params) continue;
        path_known = true;
        if (route.method != req.method) continue;
        state.route = &route;
        req.path_params = std::move(*params);
        break;
    }
    if (!state.route) {
        if (req.method == "GET") {
            for (const StaticMount& mount : impl.mounts) {
                const std::string& p = mount.prefix;
                if (req.path != p && !text::starts_with(req.path, p == "/" ? p : p + "/")) {
                    continue;
                }
                auto file = resolve_static_path(mount.directory, req.path.substr(p.size()));
                if (file) return serve_file(state, connection, *file);
            }
        }
        if (path_known) {
            return respond(state, connection, ServerResponse::error(405, "Method not allowed"));
        }
        return respond(state, connection, ServerResponse::error(404, "Not found"));
    }

    const Route& route = *state.route;
    size_t limit = route.body == BodyKind::None ? 0 : route.max_body_bytes;
    auto length = declared_length(req);
    if (length && *length > limit) {
        return respond(state, connection, ServerResponse::error(413, "Request body too large"));
    }
    if (route.body == BodyKind::Form) {
        state.form = std::make_unique<FormReader>(req, length.value_or(0));
        if (!state.form->open(connection)) {
            return respond(state, connection,
                           ServerResponse::error(415, "Expected a form or multipart body"));
        }
    }
    return MHD_YES;
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url,
                      const char* method, const char*, const char* upload_data,
                      size_t* upload_data_size, void** con_cls) {
    auto& impl = *static_cast<HttpServer::Impl*>(cls);
    auto* state = static_cast<RequestState*>(*con_cls);
    if (!state) {
        state = new RequestState();
        *con_cls = state;
        state->request.method = method ? method : "";
        state->request.path = url ? url : "";
        return begin_request(impl, *state, connection);
    }
    if (state->responded) {
        *upload_data_size = 0;
        return MHD_YES;
    }
    if (*upload_data_size > 0) {
        size_t size = *upload_data_size;
        *upload_data_size = 0;
        const Route& route = *state->route;
        size_t limit = route.body == BodyKind::None ? 0 : route.max_body_bytes;
        state->received += size;
        // An undeclared body that outgrows its limit: closing is the only bounded answer.
        if (state->received > limit) return MHD_NO;
        if (state->form_refusal) return MHD_YES;
        if (route.body == BodyKind::Raw) {
            try {
                state->request.body.append(upload_data, size);
            } catch (const std::exception&) {
                return MHD_NO;  // out of memory: dropping this client keeps the rest served
            }
        } else {
            state->form_refusal = state->form->feed(upload_data, size);
        }
        return MHD_YES;
    }
    if (state->form && !state->form_refusal) state->form_refusal = state->form->finish();
    if (state->form_refusal) {
        return respond(*state, connection, ServerResponse::error(400, *state->form_refusal));
    }
    ServerResponse reply;
    try {
        reply = state->route->handler(state->request);
    } catch (const std::exception& e) {
        impl.log->error("Handler for {} {} failed: {}", state->request.method,
                        state->route->pattern, e.what());
        reply = ServerResponse::error(500, "Internal server error");
    } catch (...) {
        impl.log->error("Handler for {} {} failed", state->request.method, state->route->pattern);
        reply = ServerResponse::error(500, "Internal server error");
    }
    return respond(*state, connection, reply);
}

void on_completed(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    delete static_cast<RequestState*>(*con_cls);
    *con_cls = nullptr;
}

void on_mhd_log(void* cls, const char* fmt, va_list ap) {
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::string line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    static_cast<HttpServer::Impl*>(cls)->log->debug("libmicrohttpd: {}", line);
}

std::string read_pem(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ServerError("Cannot read TLS file " + path + ": " + std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string pem = ss.str();
    if (pem.find("-----BEGIN ") == std::string::npos) {
        throw ServerError("TLS file " + path + " is not in PEM format");
    }
    return pem;
}

}  // namespace

std::optional<std::string> ServerRequest::header(const std::string& name) const {
    auto it = headers.find(text::to_lower_ascii(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> ServerRequest::query_param(const std::string& name) const {
    auto it = query.find(name);
    if (it == query.end()) return std::nullopt;
    return it->second;
}

ServerResponse ServerResponse::json(int status, const nlohmann::ordered_json& value) {
    ServerResponse r;
    r.status = status;
    r.content_type = "application/json";
    r.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return r;
}

ServerResponse ServerResponse::error(int status, const std::string& detail,
                                 const nlohmann::ordered_json& extra) {
    nlohmann::ordered_json body = {{"detail", detail}};
    if (extra.is_object()) body.update(extra);
    return json(status, body);
}

ServerResponse ServerResponse::text(int status, std::string body) {
    ServerResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

TlsPem load_tls_pem(const std::string& cert_path, const std::string& key_path) {
    return TlsPem{read_pem(cert_path), read_pem(key_path)};
}

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->log = logging::get(impl_->options.log_name);
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::add_route(Route route) {
    if (impl_->daemon) throw ServerError("Routes must be added before the server starts");
    impl_->routes.push_back(std::move(route));
}

void HttpServer::add_static(const std::string& url_prefix, const std::string& directory) {
    if (impl_->daemon) throw ServerError("Routes must be added before the server starts");
    std::string prefix = url_prefix;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (prefix.empty()) prefix = "/";
    impl_->mounts.push_back({prefix, directory});
}

void HttpServer::start() {
    if (impl_->daemon) return;
    const ServerOptions& o = impl_->options;
    std::optional<system_calls::SocketAddress> addr =
        system_calls::socket_address(o.bind_address, o.port);
    if (!addr) throw ServerError("Invalid bind address: " + o.bind_address);
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                     MHD_USE_POLL | MHD_USE_ERROR_LOG;
    if (addr->ipv6) flags |= MHD_USE_IPv6;
    std::vector<MHD_OptionItem> opts = {
        {MHD_OPTION_SOCK_ADDR, 0, const_cast<sockaddr*>(addr->get())},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(o.limits.max_connections), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT,
         static_cast<intptr_t>(o.limits.connection_memory_bytes), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(o.limits.read_timeout_seconds),
         nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&on_completed), nullptr},
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&on_mhd_log), impl_.get()},
    };
    if (o.limits.max_connections_per_ip > 0) {
        opts.push_back({MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                        static_cast<intptr_t>(o.limits.max_connections_per_ip), nullptr});
    }
    if (o.limits.thread_stack_bytes > 0) {
        opts.push_back({MHD_OPTION_THREAD_STACK_SIZE,
                        static_cast<intptr_t>(o.limits.thread_stack_bytes), nullptr});
    }
    if (o.tls) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            throw ServerError("This libmicrohttpd was built without TLS support");
        }
        flags |= MHD_USE_TLS;
        opts.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0,
                        const_cast<char*>(o.tls->certificate_pem.c_str())});
        opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0,
                        const_cast<char*>(o.tls->private_key_pem.c_str())});
        opts.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(TLS_PRIORITIES)});
    }
    opts.push_back({MHD_OPTION_END, 0, nullptr});

    impl_->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &on_request, impl_.get(),
                                     MHD_OPTION_ARRAY, opts.data(), MHD_OPTION_END);
    if (!impl_->daemon) {
        throw ServerError("Cannot serve on " + o.bind_address + ":" + std::to_string(o.port) +
                          (o.tls ? " (is the TLS certificate and key valid?)"
                                 : " (is the port already in use?)"));
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_BIND_PORT);
    impl_->bound_port = info ? info->port : o.port;
    impl_->log->info("Serving {} on {}:{}", o.tls ? "HTTPS" : "HTTP", o.bind_address,
                     impl_->bound_port);
}

void HttpServer::stop() {
    if (!impl_ || !impl_->daemon) return;
    MHD_stop_daemon(impl_->daemon);
    impl_->daemon = nullptr;
}

bool HttpServer::running() const { return impl_->daemon != nullptr; }

uint16_t HttpServer::port() const { return impl_->bound_port; }

bool HttpServer::uses_tls() const { return impl_->options.tls.has_value(); }

}  // namespace quillet::net
