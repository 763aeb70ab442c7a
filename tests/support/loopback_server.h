#pragma once
// A real HTTP/1.1 server on 127.0.0.1 (libmicrohttpd) for tests of anything that talks to a
// remote service: it records every request exactly as it arrived (method, path, headers in
// order, raw body), answers with scripted replies, counts TCP connections, can speak TLS with
// a certificate made at start-up, and can accept a request and then stay silent.
//
// Threading: one thread per connection inside the server; every public member is safe to call
// from the test thread while requests are being served.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;

namespace quillet::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string path;    // without the query string
    HeaderList headers;  // in the order received, names as sent
    std::string body;    // raw bytes

    // The value of the first header with this name (case-insensitive), if any.
    std::optional<std::string> header(const std::string& name) const;
    // The header names in order, lower-cased.
    std::vector<std::string> header_names() const;
};

struct ScriptedReply {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    HeaderList headers;
    double delay_seconds = 0;  // wait this long before answering
    bool silent = false;       // never answer (until release_silent() or the server stops)
    bool close = false;        // "Connection: close" after this reply
    // Send the body in this many pieces with this pause before each (a slow stream).
    int chunks = 1;
    double chunk_interval_seconds = 0;

    static ScriptedReply with(int status, std::string body,
                              std::string content_type = "application/json");
    static ScriptedReply silence();
    static ScriptedReply delayed(double seconds, std::string body = "{}");
    static ScriptedReply closing(std::string body = "{}");
    static ScriptedReply trickle(std::string body, int chunks, double interval_seconds);
};

// A self-signed certificate for 127.0.0.1 and localhost, made with OpenSSL.
struct TestCertificate {
    std::string cert_pem;
    std::string key_pem;
    static TestCertificate make();
};

class LoopbackServer {
  public:
    struct Options {
        bool tls = false;
    };
    LoopbackServer();
    explicit LoopbackServer(Options options);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    std::string base_url() const;
    // The certificate a client must trust (TLS servers only).
    const std::string& ca_pem() const { return cert_.cert_pem; }

    // Replies are used in the order queued; when none is queued the handler (if set) or the
    // default reply answers.
    void queue_reply(ScriptedReply reply);
    void set_default_reply(ScriptedReply reply);
    void set_handler(std::function<ScriptedReply(const RecordedRequest&)> handler);
    // Lets every silent request go (they then get no answer and their connections close).
    void release_silent();

    std::vector<RecordedRequest> requests() const;
    RecordedRequest last_request() const;  // throws when there was none
    std::size_t request_count() const;
    std::size_t connection_count() const;
    // Waits until `n` requests have arrived (headers read) or `seconds` passed.
    bool wait_for_arrivals(std::size_t n, double seconds) const;

  private:
    struct Access;
    ScriptedReply next_reply(const RecordedRequest& request);
    void wait_silent();
    bool sleep_unless_stopping(double seconds);  // false when the server is stopping

    Options options_;
    TestCertificate cert_;
    MHD_Daemon* daemon_ = nullptr;
    uint16_t port_ = 0;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::deque<ScriptedReply> queue_;
    ScriptedReply default_reply_;
    std::function<ScriptedReply(const RecordedRequest&)> handler_;
    std::vector<RecordedRequest> requests_;
    std::size_t arrivals_ = 0;
    std::size_t connections_ = 0;
    bool released_ = false;
    bool stopping_ = false;
};

// A TCP port on 127.0.0.1 where nothing listens (connections are refused).
uint16_t unused_port();

// A listening socket whose accept queue is full, so new connections are never completed:
// connecting to it runs into the connect time-out.
class FullBacklogListener {
  public:
    FullBacklogListener();
    ~FullBacklogListener();
    FullBacklogListener(const FullBacklogListener&) = delete;
    FullBacklogListener& operator=(const FullBacklogListener&) = delete;
    uint16_t port() const { return port_; }

  private:
    int listen_fd_ = -1;
    std::vector<int> fillers_;
    uint16_t port_ = 0;
};

}  // namespace quillet::testing
