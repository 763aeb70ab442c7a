// The HTTP server over real loopback sockets: routing, forms, static files, the peer guard,
// TLS, and the limits that keep a hostile or broken client from hurting other clients.
#include "core/net/http_server.h"

// Requests are written with designated initialisers that name only what each case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// From AddressSanitizer's runtime (its header is not installed with GCC here).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "support/loopback_http.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace quillet::net {
namespace {

using quillet::testing::curl_call;
using quillet::testing::CurlRequest;
using quillet::testing::raw_exchange;
using quillet::testing::status_of;

// Bytes the process has allocated and not freed (all threads).
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

class ServerTest : public ::testing::Test {
protected:
    void start(ServerOptions options = {}) {
        options.bind_address = "127.0.0.1";
        options.port = 0;
        server_ = std::make_unique<HttpServer>(std::move(options));
        server_->add_route({"GET", "/items/{id}", BodyKind::None, 0, [this](const ServerRequest& r) {
                                ++handled_;
                                nlohmann::ordered_json j = {
                                    {"id", r.path_params.at("id")},
                                    {"q", r.query_param("q").value_or("")},
                                    {"agent", r.header("X-Test").value_or("")},
                                    {"peer", r.peer_address}};
                                return ServerResponse::json(200, j);
                            }});
        server_->add_route({"POST", "/echo", BodyKind::Raw, 1024, [this](const ServerRequest& r) {
                                ++handled_;
                                return ServerResponse::text(200, r.body);
                            }});
        server_->add_route({"POST", "/form", BodyKind::Form, 256 * 1024,
                            [](const ServerRequest& r) {
                                nlohmann::ordered_json j = {{"fields", r.form},
                                                            {"files", nlohmann::json::object()}};
                                for (const auto& [k, f] : r.files) {
                                    j["files"][k] = {{"filename", f.filename},
                                                     {"type", f.content_type},
                                                     {"size", f.data.size()},
                                                     {"data", f.data.substr(0, 16)}};
                                }
                                return ServerResponse::json(200, j);
                            }});
        server_->add_route({"POST", "/form-heap", BodyKind::Form, 256 * 1024,
                            [this](const ServerRequest& r) {
                                heap_at_handler_ = heap_in_use();
                                return ServerResponse::text(200, std::to_string(r.files.size()));
                            }});
        server_->add_route({"GET", "/boom", BodyKind::None, 0,
                            [](const ServerRequest&) -> ServerResponse {
                                throw std::runtime_error("exploded");
                            }});
        server_->add_static("/static", (dir_ / "site").string());
        dir_.write("site/index.html", "<h1>hi</h1>");
        dir_.write("site/app.js", "console.log(1)");
        dir_.write("secret.txt", "top secret");
        server_->start();
    }

    std::string url(const std::string& path) const {
        return std::string(server_->uses_tls() ? "https" : "http") + "://127.0.0.1:" +
               std::to_string(server_->port()) + path;
    }

    // A request that must keep working while a limit is being tested.
    void expect_normal_request_works() {
        auto r = curl_call({.url = url("/items/7"), .ca_pem = ca_});
        EXPECT_EQ(r.status, 200) << r.error;
    }

    quillet::testing::TempDir dir_;
    std::unique_ptr<HttpServer> server_;
    std::atomic<int> handled_{0};
    std::atomic<size_t> heap_at_handler_{0};
    std::string ca_;
};

TEST_F(ServerTest, RoutesWithParametersQueryAndHeaders) {
    start();
    auto r = curl_call({.url = url("/items/a%20b?q=x%26y"), .headers = {"X-Test: yes"}});
    ASSERT_EQ(r.status, 200) << r.error;
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["id"], "a b");
    EXPECT_EQ(j["q"], "x&y");
    EXPECT_EQ(j["agent"], "yes");
    EXPECT_EQ(j["peer"], "127.0.0.1");

    struct Case {
        std::string method, path;
        long status;
    };
    for (const Case& c : {Case{"GET", "/nothing", 404}, Case{"DELETE", "/items/1", 405},
                          Case{"GET", "/echo", 405}}) {
        auto e = curl_call({.method = c.method, .url = url(c.path)});
        EXPECT_EQ(e.status, c.status) << c.method << " " << c.path;
        auto body = nlohmann::json::parse(e.body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body.contains("detail")) << e.body;
    }
}

TEST_F(ServerTest, HandlerFailureIsA500AndTheServerGoesOn) {
    start();
    auto r = curl_call({.url = url("/boom")});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(nlohmann::json::parse(r.body)["detail"], "Internal server error");
    expect_normal_request_works();
}

TEST_F(ServerTest, ParsesUrlEncodedAndMultipartForms) {
    start();
    auto enc = curl_call({.method = "POST",
                          .url = url("/form"),
                          .headers = {"Content-Type: application/x-www-form-urlencoded"},
                          .body = "a=1&b=h%C3%A9llo+world&empty="});
    ASSERT_EQ(enc.status, 200) << enc.body;
    auto j = nlohmann::json::parse(enc.body);
    EXPECT_EQ(j["fields"]["a"], "1");
    EXPECT_EQ(j["fields"]["b"], "h\xC3\xA9llo world");

    std::string audio(100000, '\0');
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7);
    auto mp = curl_call({.method = "POST",
                         .url = url("/form"),
                         .parts = {{"note", "plain value", "", ""},
                                   {"audio", audio, "audio.ogg", "audio/ogg"}}});
    ASSERT_EQ(mp.status, 200) << mp.body;
    j = nlohmann::json::parse(mp.body);
    EXPECT_EQ(j["fields"]["note"], "plain value");
    EXPECT_EQ(j["files"]["audio"]["filename"], "audio.ogg");
    EXPECT_EQ(j["files"]["audio"]["type"], "audio/ogg");
    EXPECT_EQ(j["files"]["audio"]["size"], audio.size());
    EXPECT_EQ(j["files"]["audio"]["data"], audio.substr(0, 16));

    auto wrong = curl_call({.method = "POST",
                            .url = url("/form"),
                            .headers = {"Content-Type: application/json"},
                            .body = "{}"});
    EXPECT_EQ(wrong.status, 415);
}

// A body of many tiny file parts costs about its own size. Each part once reserved room for
// the whole body, so a thousand parts in 130 KB took 130 MB, and a body near the upload limit
// could run the process out of memory.
TEST_F(ServerTest, ManyFilePartsCostTheirSizeNotTheBodyOncePerPart) {
    start();
    CurlRequest request{.method = "POST", .url = url("/form-heap")};
    for (int i = 0; i < 1000; ++i)
        request.parts.push_back({"f" + std::to_string(i), "x", "a.ogg", "audio/ogg"});
    const size_t before = heap_in_use();
    auto r = curl_call(request);
    ASSERT_EQ(r.status, 200) << r.error << r.body;
    EXPECT_EQ(r.body, "1000");
    const size_t grown = heap_at_handler_.load() > before ? heap_at_handler_.load() - before : 0;
    EXPECT_LT(grown, 16u << 20) << "bytes held while the request was handled: " << grown;
    expect_normal_request_works();
}

TEST_F(ServerTest, OversizedBodiesAreRefused) {
    start();
    // Declared too large: refused from the headers alone, before the body is sent.
    auto declared = raw_exchange(server_->port(),
                                 "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n",
                                 3000);
    EXPECT_EQ(status_of(declared.received), 413) << declared.received;
    // A body on a route that takes none.
    auto none = raw_exchange(server_->port(),
                             "GET /items/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"
                             "0123456789",
                             3000);
    EXPECT_EQ(status_of(none.received), 413) << none.received;
    // Undeclared (chunked) and growing past the limit: no 200, the connection is closed.
    std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 40; ++i) chunked += "40\r\n" + std::string(64, 'x') + "\r\n";
    chunked += "0\r\n\r\n";
    auto streamed = raw_exchange(server_->port(), chunked, 3000);
    EXPECT_NE(status_of(streamed.received), 200) << streamed.received;
    EXPECT_TRUE(streamed.closed_by_server || status_of(streamed.received) >= 400);
    // A body under the limit is echoed.
    auto ok = curl_call({.method = "POST", .url = url("/echo"), .body = "small"});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "small");
}

// Two lengths leave the body's end to whichever one a reader believes: libmicrohttpd reads by
// the first, a proxy in front may read by the last. Two equal ones hid a declared body over
// the limit, which was then read whole before the connection ended with no reply.
TEST_F(ServerTest, MoreThanOneContentLengthIsRefusedBeforeTheBody) {
    start();
    struct Case {
        const char* name;
        std::string lengths;
        std::string body;
    };
    const Case cases[] = {
        {"equal, over the limit, body not sent",
         "Content-Length: 5000\r\nContent-Length: 5000\r\n", ""},
        {"equal", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello"},
        {"different", "Content-Length: 5\r\ncontent-length: 12\r\n", "hello world!"},
    };
    for (const Case& c : cases) {
        auto r = raw_exchange(server_->port(),
                              "POST /echo HTTP/1.1\r\nHost: x\r\n" + c.lengths + "\r\n" + c.body,
                              3000);
        EXPECT_EQ(status_of(r.received), 400) << c.name << ": " << r.received;
        size_t start = r.received.find("\r\n\r\n");
        auto body = nlohmann::json::parse(
            start == std::string::npos ? "" : r.received.substr(start + 4), nullptr, false);
        EXPECT_EQ(body, nlohmann::json({{"detail", "The request has more than one Content-Length"
                                                   " header"}}))
            << c.name;
    }
    EXPECT_EQ(handled_.load(), 0);
    expect_normal_request_works();
}

TEST_F(ServerTest, HeaderFloodGetsA4xxOrIsClosed) {
    start();
    for (int count : {300, 5000}) {
        std::string req = "GET /items/1 HTTP/1.1\r\nHost: x\r\n";
        for (int i = 0; i < count; ++i) req += "X-Flood-" + std::to_string(i) + ": " +
                                              std::string(60, 'a') + "\r\n";
        req += "\r\n";
        auto r = raw_exchange(server_->port(), req, 3000);
        int status = status_of(r.received);
        EXPECT_TRUE((status >= 400 && status < 500) || (status == 0 && r.closed_by_server) ||
                    r.write_failed)
            << count << " headers: " << r.received.substr(0, 200);
    }
    EXPECT_EQ(handled_.load(), 0);
    expect_normal_request_works();
}

TEST_F(ServerTest, StaticFilesNeverLeaveTheirDirectory) {
    start();
    auto page = curl_call({.url = url("/static/")});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<h1>hi</h1>");
    auto js = curl_call({.url = url("/static/app.js")});
    EXPECT_EQ(js.body, "console.log(1)");

    for (const char* path : {"/static/../secret.txt", "/static/%2e%2e/secret.txt",
                             "/static/..%2fsecret.txt", "/static/%2E%2E%2Fsecret.txt",
                             "/static/x/../../secret.txt", "/static/..%5csecret.txt",
                             "/staticx/../secret.txt"}) {
        // Sent raw: curl would normalise the dots away before the server saw them.
        auto r = raw_exchange(server_->port(),
                              std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n"
                                                           "Connection: close\r\n\r\n",
                              3000);
        EXPECT_EQ(status_of(r.received), 404) << path;
        EXPECT_EQ(r.received.find("top secret"), std::string::npos) << path;
    }
}

TEST_F(ServerTest, SlowClientIsDisconnectedWhileOthersAreServed) {
    ServerOptions o;
    o.limits.read_timeout_seconds = 1;
    start(o);
    std::thread slow([&] {
        auto t0 = std::chrono::steady_clock::now();
        // Half a request line, then silence: the server must hang up on its own.
        auto r = raw_exchange(server_->port(), "GET /items/1 HTTP/1.1\r\nHo", 6000);
        auto waited = std::chrono::steady_clock::now() - t0;
        EXPECT_TRUE(r.closed_by_server);
        EXPECT_LT(waited, std::chrono::seconds(5));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    expect_normal_request_works();
    slow.join();
    expect_normal_request_works();
}

TEST_F(ServerTest, ConnectionLimitRefusesExtraClients) {
    ServerOptions o;
    o.limits.max_connections = 2;
    o.limits.read_timeout_seconds = 3;
    start(o);
    std::vector<std::thread> holders;
    for (int i = 0; i < 2; ++i) {
        holders.emplace_back([&] { raw_exchange(server_->port(), "GET /items/1 HTTP/1.1\r\n", 1500); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto extra = raw_exchange(server_->port(), "GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\n", 1000);
    EXPECT_NE(status_of(extra.received), 200);
    for (auto& t : holders) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    expect_normal_request_works();
}

TEST_F(ServerTest, PeerGuardRefusesBeforeTheHandler) {
    ServerOptions o;
    std::atomic<int> asked{0};
    o.peer_guard = [&](const std::string& peer) {
        ++asked;
        return peer != "127.0.0.1";
    };
    start(o);
    auto r = curl_call({.url = url("/items/1")});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(nlohmann::json::parse(r.body)["detail"], "Forbidden");
    EXPECT_EQ(handled_.load(), 0);
    EXPECT_EQ(asked.load(), 1);
}

TEST_F(ServerTest, HttpsWithTls12AtLeast) {
    auto cert = quillet::testing::TestCertificate::make();
    ca_ = cert.cert_pem;
    ServerOptions o;
    o.tls = TlsPem{cert.cert_pem, cert.key_pem};
    start(o);
    auto ok = curl_call({.url = url("/items/5"), .ca_pem = ca_});
    ASSERT_EQ(ok.status, 200) << ok.error;
    EXPECT_EQ(nlohmann::json::parse(ok.body)["id"], "5");
    auto tls12 = curl_call({.url = url("/items/5"),
                            .ca_pem = ca_,
                            .tls_max = CURL_SSLVERSION_MAX_TLSv1_2,
                            .tls_min = CURL_SSLVERSION_TLSv1_2});
    EXPECT_EQ(tls12.status, 200) << tls12.error;
    auto tls11 = curl_call({.url = url("/items/5"),
                            .ca_pem = ca_,
                            .tls_max = CURL_SSLVERSION_MAX_TLSv1_1,
                            .tls_min = CURL_SSLVERSION_TLSv1});
    EXPECT_EQ(tls11.status, 0);
    EXPECT_FALSE(tls11.error.empty());
    // Plain HTTP to the TLS port gets no HTTP answer.
    auto plain = raw_exchange(server_->port(), "GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\n", 2000);
    EXPECT_EQ(status_of(plain.received), 0);
}

TEST(ServerStart, BadPemOrBusyPortFailsWithAReason) {
    TlsPem bad{"-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n",
               "-----BEGIN PRIVATE KEY-----\nxx\n-----END PRIVATE KEY-----\n"};
    ServerOptions o;
    o.tls = bad;
    HttpServer tls_server(o);
    EXPECT_THROW(tls_server.start(), ServerError);

    HttpServer first(ServerOptions{});
    first.start();
    ServerOptions same;
    same.port = first.port();
    HttpServer second(same);
    EXPECT_THROW(second.start(), ServerError);

    quillet::testing::TempDir dir;
    dir.write("cert.pem", "hello");
    EXPECT_THROW(load_tls_pem((dir / "cert.pem").string(), (dir / "key.pem").string()),
                 ServerError);
}

}  // namespace
}  // namespace quillet::net
