// The HTTP client against real servers on loopback: what goes on the wire, how each kind of
// failure is classified, the per-wait read time-out, TLS and connection reuse.
#include "core/net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/loopback_server.h"

namespace quillet::net {
namespace {

using quillet::testing::FullBacklogListener;
using quillet::testing::LoopbackServer;
using quillet::testing::ScriptedReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The steady clock never runs backwards, so a wall-clock adjustment during a test cannot distort
// the measured time.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(HttpClientWire, JsonPostCarriesHeadersInOrderAndTheExactBody) {
    LoopbackServer server;
    HttpClient client;
    Json body = Json::object();
    // Zeta goes in before alpha, so a serializer that sorts its keys would fail the body check.
    // The accented letter has to go out as raw UTF-8 rather than as an escape sequence, while the
    // inner quotes are escaped.
    body["zeta"] = "é \"quoted\"";
    body["alpha"] = 0.1;
    auto reply = client.post_json(server.base_url() + "/v1/replay",
                                  {{"X-B", "2"}, {"X-A", "1"}, {"x-api-key", ""}}, body, 5, 5);
    EXPECT_EQ(reply.status, 200);
    auto req = server.last_request();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/v1/replay");
    EXPECT_EQ(req.body, "{\"zeta\":\"é \\\"quoted\\\"\",\"alpha\":0.1}");
    // libcurl's own headers first, then ours in the given order; the empty one is kept.
    auto names = req.header_names();
    // A missing name gives names.size(), the largest possible position, so the "less than" chain
    // also fails if one of the first three headers is absent. Content-type stands last and would
    // pass when missing, which the lookup by value below rules out. The match is exact, so the
    // names have to be in lower case.
    auto pos = [&](const std::string& n) {
        return std::find(names.begin(), names.end(), n) - names.begin();
    };
    EXPECT_LT(pos("x-b"), pos("x-a"));
    EXPECT_LT(pos("x-a"), pos("x-api-key"));
    EXPECT_LT(pos("x-api-key"), pos("content-type"));
    // The lookup yields an optional. An empty string means the header was sent without a value,
    // which differs from the absent Expect header checked below.
    EXPECT_EQ(req.header("x-api-key"), "");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_FALSE(req.header("Expect").has_value());
}

TEST(HttpClientWire, MultipartCarriesOneFilePartWithBinaryBytes) {
    LoopbackServer server;
    HttpClient client;
    // The explicit length of 12 is needed because the literal holds a NUL after "OggS"; without it
    // the string would end after 4 bytes. The line break followed by two dashes resembles the
    // start of a part delimiter and must still arrive as plain data.
    std::string audio("OggS\0\x01\xff\r\n--x", 12);
    audio += std::string(300000, 'a');  // large enough that a client would normally ask "Expect"
    client.post_multipart(server.base_url() + "/v1/transcribe", {{"X-Test", "1"}},
                          {"audio", "audio.ogg", "audio/ogg", audio}, 5, 5);
    auto req = server.last_request();
    auto type = req.header("Content-Type").value_or("");
    ASSERT_THAT(type, HasSubstr("multipart/form-data; boundary="));
    // The boundary is read from the request because the test cannot know it beforehand. The 9
    // skips the characters of "boundary=", and all that follows is taken, so the parameter has to
    // come last and unquoted.
    std::string boundary = type.substr(type.find("boundary=") + 9);
    std::string expected = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"audio\"; "
                           "filename=\"audio.ogg\"\r\nContent-Type: audio/ogg\r\n\r\n" +
                           audio + "\r\n--" + boundary + "--\r\n";
    // Comparing the whole body also rules out an extra part, a changed line ending or bytes after
    // the closing delimiter.
    EXPECT_EQ(req.body, expected);
    EXPECT_FALSE(req.header("Expect").has_value());
}

TEST(HttpClientWire, StatusBodyAndJsonParsing) {
    LoopbackServer server;
    HttpClient client;
    server.queue_reply(ScriptedReply::with(503, "<html>down</html>", "text/html"));
    // An error status comes back as an ordinary reply with its body intact. It turns into an
    // exception only when the caller asks for that with raise_for_status().
    auto reply = client.post_json(server.base_url() + "/", {}, Json::object(), 5, 5);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "<html>down</html>");
    try {
        reply.raise_for_status();
        FAIL() << "no HttpStatusError";
    } catch (const HttpStatusError& e) {
        EXPECT_EQ(e.status(), 503);
        EXPECT_EQ(e.body(), "<html>down</html>");
    }
    // Parsing happens on request, so an HTML body does no harm until json() is called.
    EXPECT_THROW(reply.json(), ParseError);

    server.queue_reply(ScriptedReply::with(200, R"({"b":1,"a":[true]})"));
    auto ok = client.post_json(server.base_url() + "/", {}, Json::object(), 5, 5);
    EXPECT_NO_THROW(ok.raise_for_status());
    // The member b stands before a in the reply, so a parser that sorts keys would give a
    // different dump here.
    EXPECT_EQ(ok.json().dump(), R"({"b":1,"a":[true]})");
    EXPECT_EQ(ok.json().begin().key(), "b");  // member order kept
}

TEST(HttpClientWire, HeaderWithLineBreakIsRefusedBeforeAnyTraffic) {
    LoopbackServer server;
    HttpClient client;
    // Sent as it stands, this value would end the X-Key line and put a second header on the wire.
    EXPECT_THROW(client.post_json(server.base_url() + "/", {{"X-Key", "abc\r\nX-Evil: 1"}},
                                  Json::object(), 5, 5),
                 HttpError);
    EXPECT_EQ(server.request_count(), 0u);
    // Zero connections is the stronger check: the value is rejected before a connect, not merely
    // before the request is written.
    EXPECT_EQ(server.connection_count(), 0u);
}

// Each way of not reaching a server is a ConnectError, never a TimeoutError or a status.
struct UnreachableCase {
    const char* name;
    // A function rather than a string, so the URL is built when its case runs. For the refused
    // case the unused port is thus picked right before the connect, leaving little time for
    // another process to take it.
    std::function<std::string()> url;
};

TEST(HttpClientErrors, EveryWayOfNotConnectingIsAConnectError) {
    LoopbackServer tls_server({.tls = true});
    FullBacklogListener full;
    const UnreachableCase cases[] = {
        {"refused",
         [] { return "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/"; }},
        {"name lookup", [] { return std::string("http://quillet-test.invalid/"); }},
        {"connect time-out",
         [&] { return "http://127.0.0.1:" + std::to_string(full.port()) + "/"; }},
        {"untrusted certificate", [&] { return tls_server.base_url() + "/"; }},
        {"malformed URL", [] { return std::string("http://[::1/"); }},
        {"scheme not allowed", [] { return std::string("file:///etc/passwd"); }},
    };
    HttpClient client;  // trusts only the system store, not the test certificate
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = std::chrono::steady_clock::now();
        try {
            // The connect limit is 0.5 s and the read limit 30 s. A failure to connect that was
            // governed by the read limit would overrun the 5 s bound below.
            client.post_json(c.url(), {}, Json::object(), 0.5, 30);
            // ADD_FAILURE records the problem and carries on, so one bad case does not hide the
            // ones after it.
            ADD_FAILURE() << "no error";
        } catch (const ConnectError& e) {
            EXPECT_STRNE(e.what(), "");
        } catch (const std::exception& e) {
            ADD_FAILURE() << "wrong kind: " << e.what();
        }
        EXPECT_LT(seconds_since(start), 5.0);
    }
    // The untrusted certificate has to stop the exchange during the TLS handshake, before a
    // request is sent.
    EXPECT_EQ(tls_server.request_count(), 0u);
}

TEST(HttpClientErrors, ConnectTimeoutIsHonoured) {
    FullBacklogListener full;
    HttpClient client;
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client.post_json("http://127.0.0.1:" + std::to_string(full.port()) + "/", {},
                                  Json::object(), 0.4, 30),
                 ConnectError);
    double took = seconds_since(start);
    // The lower bound shows that the client really waited for about 0.4 s instead of failing at
    // once. The upper bound leaves slack for a busy machine but stays far below the 30 s read
    // limit.
    EXPECT_GE(took, 0.35);
    EXPECT_LT(took, 1.5);
}

TEST(HttpClientErrors, SilentServerFailsWithTimeoutWithinTheReadTimeout) {
    LoopbackServer server;
    server.set_default_reply(ScriptedReply::silence());
    HttpClient client;
    auto start = std::chrono::steady_clock::now();
    try {
        client.post_json(server.base_url() + "/", {}, Json::object(), 5, 0.5);
        FAIL() << "no error";
    } catch (const TimeoutError& e) {
        // The message has to name the limit that expired, here the read time-out passed as 0.5.
        EXPECT_THAT(e.what(), HasSubstr("0.5 s"));
    }
    double took = seconds_since(start);
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 1.2);
    // One request shows that it did reach the server, so the wait was for the reply, and that the
    // client did not send it again after the time-out.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClientErrors, ReadTimeoutBoundsEachWaitNotTheWholeReply) {
    LoopbackServer server;
    // Four pieces 0.3 s apart: 1.2 s in all, yet never 0.6 s without a byte.
    server.set_default_reply(ScriptedReply::trickle(std::string(4000, 'x'), 4, 0.3));
    HttpClient client;
    // A 0.6 s limit on the whole transfer would expire about halfway through the stream. The call
    // succeeds only if the clock restarts whenever bytes arrive.
    auto reply = client.post_json(server.base_url() + "/", {}, Json::object(), 5, 0.6);
    EXPECT_EQ(reply.body, std::string(4000, 'x'));

    // The same stream with a read time-out below the pause fails.
    EXPECT_THROW(client.post_json(server.base_url() + "/", {}, Json::object(), 5, 0.15),
                 TimeoutError);
}

// A caller whose answer is worthless after a given time bounds the whole call: a stream that
// keeps trickling never trips the read time-out, but it does trip this one.
TEST(HttpClientErrors, TotalTimeoutBoundsTheWholeReply) {
    LoopbackServer server;
    // Ten pieces 0.3 s apart: 3 s in all, never 0.6 s without a byte.
    server.set_default_reply(ScriptedReply::trickle(std::string(10000, 'x'), 10, 0.3));
    HttpClient client;
    HttpRequest request;
    request.url = server.base_url() + "/";
    request.read_timeout = 0.6;
    request.total_timeout = 1.0;
    try {
        client.send(request);
        FAIL() << "a trickle past the total time-out succeeded";
    } catch (const TimeoutError& e) {
        EXPECT_THAT(e.what(), HasSubstr("No complete reply from the server within 1 s"));
    }
    request.total_timeout = 10;
    EXPECT_EQ(client.send(request).body, std::string(10000, 'x'));
}

TEST(HttpClientErrors, AReplyLargerThanExpectedFailsTheCall) {
    LoopbackServer server;
    server.set_default_reply(ScriptedReply::with(200, std::string(300000, 'x'), "text/plain"));
    HttpClient client;
    HttpRequest request;
    request.url = server.base_url() + "/";
    request.max_response_bytes = 100000;
    try {
        client.send(request);
        FAIL() << "a reply over the limit was taken whole";
    } catch (const TimeoutError&) {
        FAIL() << "not a time-out";
    } catch (const TransportError& e) {
        EXPECT_THAT(e.what(), HasSubstr("larger than the 100000 bytes"));
    }
    request.max_response_bytes = 300000;  // exactly the reply's size is within the limit
    EXPECT_EQ(client.send(request).body.size(), 300000u);
}

TEST(HttpClientErrors, ConnectionDroppedWithoutReplyIsATransportError) {
    LoopbackServer server;
    server.set_default_reply(ScriptedReply::silence());
    HttpClient client;
    // The main thread blocks inside post_json, so the hang-up has to come from a second thread.
    std::thread releaser([&] {
        // Waiting for the arrival ensures that the connection is up and in use before it is
        // dropped; dropping it sooner could look like a failure to connect. The short pause then
        // lets the client settle into waiting for the reply.
        server.wait_for_arrivals(1, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.release_silent();  // the server hangs up without answering
    });
    try {
        // Handlers are tried in order, so a ConnectError or TimeoutError is reported as the wrong
        // kind even if it would also match the general handler at the end. The 10 s read limit
        // lies well beyond the moment of the hang-up.
        client.post_json(server.base_url() + "/", {}, Json::object(), 5, 10);
        ADD_FAILURE() << "no error";
    } catch (const ConnectError&) {
        ADD_FAILURE() << "connected, so not a ConnectError";
    } catch (const TimeoutError&) {
        ADD_FAILURE() << "not a time-out";
    } catch (const TransportError& e) {
        EXPECT_STRNE(e.what(), "");
    }
    // Destroying a thread that is still joinable ends the process, so this line has to be reached.
    // That is why the block above uses ADD_FAILURE and not FAIL, which would return from the test.
    releaser.join();
}

TEST(HttpClientTls, TrustedCertificateWorksAndConnectionIsReused) {
    LoopbackServer server({.tls = true});
    HttpClientOptions options;
    options.ca_pem = server.ca_pem();
    HttpClient client(options);
    for (int i = 0; i < 3; ++i) {
        auto reply = client.post_json(server.base_url() + "/v1/x", {}, Json{{"i", i}}, 5, 5);
        EXPECT_EQ(reply.status, 200);
    }
    EXPECT_EQ(server.request_count(), 3u);
    // Both ends count one connection for three requests, so the TLS handshake took place once.
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_EQ(client.connections_opened(), 1u);
}

TEST(HttpClientPool, SequentialCallsReuseOneTcpConnection) {
    LoopbackServer server;
    HttpClient client;
    client.post_json(server.base_url() + "/a", {}, Json::object(), 5, 5);
    // JSON and multipart calls have to draw on the same connection, although their bodies are
    // built differently.
    client.post_multipart(server.base_url() + "/b", {}, {"audio", "a.wav", "audio/wav", "RIFF"}, 5,
                          5);
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_EQ(client.connections_opened(), 1u);

    // A server that closes after its reply forces a fresh connection, and the call succeeds.
    server.queue_reply(ScriptedReply::closing());
    // This call still travels on the first connection, which closes after the reply. Only /d finds
    // it gone and opens the second, hence the count of 2.
    client.post_json(server.base_url() + "/c", {}, Json::object(), 5, 5);
    client.post_json(server.base_url() + "/d", {}, Json::object(), 5, 5);
    EXPECT_EQ(server.connection_count(), 2u);
    std::vector<std::string> paths;
    for (const auto& r : server.requests())
        paths.push_back(r.path);
    // Each path appears once, so the reconnect did not make the client repeat an earlier request.
    EXPECT_THAT(paths, ElementsAre("/a", "/b", "/c", "/d"));
}

TEST(HttpClientPool, TimedOutConnectionIsNotReused) {
    LoopbackServer server;
    server.queue_reply(ScriptedReply::silence());
    HttpClient client;
    EXPECT_THROW(client.post_json(server.base_url() + "/", {}, Json::object(), 5, 0.3),
                 TimeoutError);
    server.release_silent();
    // Only one silent reply was queued, so this request gets the server's default answer.
    auto reply = client.post_json(server.base_url() + "/", {}, Json::object(), 5, 5);
    EXPECT_EQ(reply.status, 200);
    // On a reused connection, a late answer to the abandoned request could be taken for the answer
    // to this one. The second connection rules that out.
    EXPECT_EQ(server.connection_count(), 2u);
}

}  // namespace
}  // namespace quillet::net
