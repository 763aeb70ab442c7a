/*
 * Runs a scripted HTTP server on libmicrohttpd, whose callbacks collect each request, pick a reply
 * and send it from the connection's own thread. One mutex guards the reply script, the recorded
 * requests and the counters, and one condition variable wakes tests waiting for arrivals as well
 * as replies that are pausing or staying silent. Shutdown depends on that wake-up: the stop flag
 * is set and announced before the daemon is stopped. The rest supplies a throwaway certificate for
 * TLS and two ways to make a connect fail, by refusal or by time-out.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quillet::testing {
namespace {

// The lambda takes unsigned char because tolower is undefined for negative char values, which
// bytes above 127 can be.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The memory belongs to the BIO, so the text is copied out before the caller's BIO is freed.
std::string bio_string(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(n));
}

// Port 0 makes bind pick a free port, which bound_port then reads back.
sockaddr_in loopback_addr(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

uint16_t bound_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("getsockname failed");
    }
    return ntohs(addr.sin_port);
}

}  // namespace

// Both names are lowered on each comparison, so the stored headers keep the spelling the client
// sent.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    std::string want = lower(name);
    for (const auto& [k, v] : headers) {
        if (lower(k) == want)
            return v;
    }
    return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
    std::vector<std::string> out;
    for (const auto& h : headers)
        out.push_back(lower(h.first));
    return out;
}

ScriptedReply ScriptedReply::with(int status, std::string body, std::string content_type) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

// The default status and body stay in the struct but are not sent, because the handler drops the
// connection first.
ScriptedReply ScriptedReply::silence() {
    ScriptedReply r;
    r.silent = true;
    return r;
}

ScriptedReply ScriptedReply::delayed(double seconds, std::string body) {
    ScriptedReply r;
    r.delay_seconds = seconds;
    r.body = std::move(body);
    return r;
}

ScriptedReply ScriptedReply::closing(std::string body) {
    ScriptedReply r;
    r.close = true;
    r.body = std::move(body);
    return r;
}

// Takes effect only with more than one chunk; with 1 or less the body goes out whole and the
// interval is ignored.
ScriptedReply ScriptedReply::trickle(std::string body, int chunks, double interval_seconds) {
    ScriptedReply r;
    r.body = std::move(body);
    r.chunks = chunks;
    r.chunk_interval_seconds = interval_seconds;
    return r;
}

// Builds a key, a certificate signed by that same key, and the PEM text of both. The smart
// pointers free the OpenSSL objects on the throwing paths too.
TestCertificate TestCertificate::make() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key)
        throw std::runtime_error("EC key generation failed");
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour ago until a day from now, so a small clock difference does not make it
    // "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject is what marks the certificate as self-issued.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    const std::pair<int, const char*> extensions[] = {
        {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
        {NID_basic_constraints, "critical,CA:TRUE"},
    };
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!ext)
            throw std::runtime_error("certificate extension failed");
        // X509_add_ext stores a copy, so the original is freed right after; -1 appends at the end.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        throw std::runtime_error("certificate signing failed");
    }
    TestCertificate out;
    std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(cb.get(), cert.get());
    out.cert_pem = bio_string(cb.get());
    std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    out.key_pem = bio_string(kb.get());
    return out;
}

// libmicrohttpd's callbacks, with the server as their closure.
struct LoopbackServer::Access {
    // A body handed out piece by piece with pauses in between.
    struct Trickle {
        LoopbackServer* server;
        // A copy, because the body is read after handle() has returned and its local reply is
        // gone.
        ScriptedReply reply;
        size_t sent_pieces = 0;

        // Called by libmicrohttpd whenever it wants more body; pos is the number of bytes already
        // handed out.
        static ssize_t read(void* cls, uint64_t pos, char* buf, size_t max) {
            auto* t = static_cast<Trickle*>(cls);
            size_t total = t->reply.body.size();
            // Rounds up so that the pieces cover the whole body: 10 bytes in 3 chunks gives (10 +
            // 2) / 3 = 4, sent as 4, 4 and 2. Rounding can also yield fewer pieces than asked: 5
            // bytes in 4 chunks gives 2, 2 and 1.
            size_t piece = (total + static_cast<size_t>(t->reply.chunks) - 1) /
                           static_cast<size_t>(t->reply.chunks);
            if (pos >= total)
                return MHD_CONTENT_READER_END_OF_STREAM;
            // The pause precedes the first piece too. When the server stops, the body is cut short
            // with an error instead of waiting out the remaining pauses.
            if (!t->server->sleep_unless_stopping(t->reply.chunk_interval_seconds)) {
                return MHD_CONTENT_READER_END_WITH_ERROR;
            }
            // A piece larger than the buffer offered is spread over several calls, each with its
            // own pause.
            size_t n = std::min({piece, max, total - static_cast<size_t>(pos)});
            std::memcpy(buf, t->reply.body.data() + pos, n);
            return static_cast<ssize_t>(n);
        }
        static void free(void* cls) { delete static_cast<Trickle*>(cls); }
    };

    // State for one request between calls to handle(): created on the first call, kept in con_cls
    // and deleted in completed().
    struct Pending {
        RecordedRequest request;
        bool arrived = false;
    };

    static MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
        static_cast<RecordedRequest*>(cls)->headers.emplace_back(key, value ? value : "");
        return MHD_YES;
    }

    // libmicrohttpd calls this repeatedly for one request: first with only the headers, then for
    // each part of the body, and last with an upload size of zero, when the reply is chosen.
    static MHD_Result handle(void* cls, MHD_Connection* connection, const char* url,
                             const char* method, const char*, const char* upload_data,
                             size_t* upload_data_size, void** con_cls) {
        auto* self = static_cast<LoopbackServer*>(cls);
        auto* pending = static_cast<Pending*>(*con_cls);
        if (!pending) {
            pending = new Pending;
            pending->request.method = method;
            pending->request.path = url;
            MHD_get_connection_values(connection, MHD_HEADER_KIND, &collect_header,
                                      &pending->request);
            *con_cls = pending;
            {
                // Arrival counts from the headers, while the request is recorded only once its
                // body is complete. A test woken by wait_for_arrivals may therefore not find it in
                // requests() yet.
                std::lock_guard lock(self->mu_);
                ++self->arrivals_;
            }
            self->cv_.notify_all();
            return MHD_YES;
        }
        if (*upload_data_size > 0) {
            // Zeroing the size below tells libmicrohttpd that all these bytes were consumed.
            pending->request.body.append(upload_data, *upload_data_size);
            *upload_data_size = 0;
            return MHD_YES;
        }
        ScriptedReply reply = self->next_reply(pending->request);
        if (reply.silent) {
            // Blocks only this connection's thread; others are still served.
            self->wait_silent();
            return MHD_NO;  // drop the connection without an answer
        }
        // The result is not needed: if the server stops during the delay, the reply is queued
        // early.
        if (reply.delay_seconds > 0)
            self->sleep_unless_stopping(reply.delay_seconds);
        MHD_Response* response = nullptr;
        if (reply.chunks > 1) {
            // The response takes over the new Trickle and frees it through Trickle::free when it
            // is destroyed.
            response = MHD_create_response_from_callback(reply.body.size(), 4096, &Trickle::read,
                                                         new Trickle{self, reply}, &Trickle::free);
        } else {
            // The copy is required because the reply is a local variable and the response is sent
            // after this function returns.
            response = MHD_create_response_from_buffer(reply.body.size(), reply.body.data(),
                                                       MHD_RESPMEM_MUST_COPY);
        }
        if (!reply.content_type.empty()) {
            MHD_add_response_header(response, "Content-Type", reply.content_type.c_str());
        }
        for (const auto& [k, v] : reply.headers) {
            MHD_add_response_header(response, k.c_str(), v.c_str());
        }
        if (reply.close)
            MHD_add_response_header(response, "Connection", "close");
        MHD_Result ok =
            MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
        // Gives up only this function's reference; a queued response keeps its own until it has
        // been sent.
        MHD_destroy_response(response);
        return ok;
    }

    // Runs for aborted requests as well as finished ones, so the Pending is freed either way.
    static void completed(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
        delete static_cast<Pending*>(*con_cls);
        *con_cls = nullptr;
    }

    // Counts connection starts only, so several requests on one kept-alive connection add one.
    static void notify(void* cls, MHD_Connection*, void**, MHD_ConnectionNotificationCode code) {
        if (code != MHD_CONNECTION_NOTIFY_STARTED)
            return;
        auto* self = static_cast<LoopbackServer*>(cls);
        std::lock_guard lock(self->mu_);
        ++self->connections_;
    }
};

LoopbackServer::LoopbackServer() : LoopbackServer(Options{}) {}

// The certificate is made before the daemon starts, since its PEM text is passed in as an option.
// Throws when the daemon cannot start.
LoopbackServer::LoopbackServer(Options options) : options_(options) {
    if (options_.tls)
        cert_ = TestCertificate::make();
    sockaddr_in addr = loopback_addr(0);
    // A thread per connection lets a silent or slow reply block without holding up other clients.
    unsigned flags =
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
    if (options_.tls)
        flags |= MHD_USE_TLS;
    if (options_.tls) {
        daemon_ = MHD_start_daemon(
            flags, 0, nullptr, nullptr, &Access::handle, this, MHD_OPTION_SOCK_ADDR, &addr,
            MHD_OPTION_NOTIFY_COMPLETED, &Access::completed, nullptr, MHD_OPTION_NOTIFY_CONNECTION,
            &Access::notify, this, MHD_OPTION_HTTPS_MEM_KEY, cert_.key_pem.c_str(),
            MHD_OPTION_HTTPS_MEM_CERT, cert_.cert_pem.c_str(), MHD_OPTION_END);
    } else {
        daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Access::handle, this,
                                   MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_NOTIFY_COMPLETED,
                                   &Access::completed, nullptr, MHD_OPTION_NOTIFY_CONNECTION,
                                   &Access::notify, this, MHD_OPTION_END);
    }
    if (!daemon_)
        throw std::runtime_error("could not start the loopback HTTP server");
    // The address asked for port 0, so the real port is known only from the running daemon.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info ? info->port : 0;
}

// The flag must be set and announced first: MHD_stop_daemon waits for the connection threads, and
// one parked in wait_silent() would otherwise never finish.
LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    MHD_stop_daemon(daemon_);
}

std::string LoopbackServer::base_url() const {
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void LoopbackServer::queue_reply(ScriptedReply reply) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(reply));
}

void LoopbackServer::set_default_reply(ScriptedReply reply) {
    std::lock_guard lock(mu_);
    default_reply_ = std::move(reply);
}

void LoopbackServer::set_handler(std::function<ScriptedReply(const RecordedRequest&)> handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
}

// The flag stays set, so silent replies chosen later drop their connection at once.
void LoopbackServer::release_silent() {
    {
        std::lock_guard lock(mu_);
        released_ = true;
    }
    cv_.notify_all();
}

// Records the request before choosing the answer, so a handler already sees it in requests(). A
// queued reply is used up; the handler and the default reply stay in place.
ScriptedReply LoopbackServer::next_reply(const RecordedRequest& request) {
    std::function<ScriptedReply(const RecordedRequest&)> handler;
    {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
        if (!queue_.empty()) {
            ScriptedReply r = std::move(queue_.front());
            queue_.pop_front();
            return r;
        }
        if (!handler_)
            return default_reply_;
        // Copied so that the call below runs without the lock: a handler may then use the server's
        // public methods without deadlock. Requests on different connections can run it at the
        // same time.
        handler = handler_;
    }
    return handler(request);
}

void LoopbackServer::wait_silent() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_ || stopping_; });
}

// wait_for returns the predicate's value, true when stopping, hence the negation. The predicate
// also ignores wake-ups meant for arrivals or released silent requests.
bool LoopbackServer::sleep_unless_stopping(double seconds) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopping_; });
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

RecordedRequest LoopbackServer::last_request() const {
    std::lock_guard lock(mu_);
    if (requests_.empty())
        throw std::runtime_error("the loopback server received no request");
    return requests_.back();
}

std::size_t LoopbackServer::request_count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
}

std::size_t LoopbackServer::connection_count() const {
    std::lock_guard lock(mu_);
    return connections_;
}

// Compares with the total since the server started, not since this call, so a request that came
// earlier already counts.
bool LoopbackServer::wait_for_arrivals(std::size_t n, double seconds) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                        [&] { return arrivals_ >= n; });
}

// Binding without listening makes the kernel pick a port, whose number is read before the socket
// is closed.
uint16_t unused_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback_addr(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("bind failed");
    }
    uint16_t port = bound_port(fd);
    close(fd);  // nothing listens there now
    return port;
}

// Listens with the smallest backlog, then connects to itself until the queue has no room. It never
// calls accept, so the queue does not drain.
FullBacklogListener::FullBacklogListener() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback_addr(0);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 0) != 0) {
        close(listen_fd_);
        throw std::runtime_error("listen failed");
    }
    port_ = bound_port(listen_fd_);
    // Fill the accept queue; once it is full the kernel drops further handshakes silently.
    sockaddr_in target = loopback_addr(port_);
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because the connects that find the queue full would otherwise hang the
        // constructor. Their results are ignored for the same reason: an unfinished connect is
        // expected.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
        fillers_.push_back(fd);
    }
    // Gives the handshakes time to settle, so the queue is full before a test connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

FullBacklogListener::~FullBacklogListener() {
    for (int fd : fillers_)
        close(fd);
    close(listen_fd_);
}

}  // namespace quillet::testing
