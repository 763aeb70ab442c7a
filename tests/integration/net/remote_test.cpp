// The remote sender against a loopback receiver.
#include "core/delivery/remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support/log_capture.h"
#include "support/loopback_server.h"

namespace quillet {
namespace {

using quillet::testing::LogCapture;
using quillet::testing::LoopbackServer;
using quillet::testing::ScriptedReply;

const char* PLAINTEXT_WARNING =
    "[WARNING] Remote URL is not HTTPS \u2014 text sent in plaintext over the network";

size_t count_lines(const LogCapture& logs, const std::string& text) {
    size_t n = 0;
    for (const auto& line : logs.lines())
        n += line.find(text) != std::string::npos;
    return n;
}

TEST(RemoteSender, PostsTheTextToTheUrlAsWritten) {
    LoopbackServer server;
    net::HttpClient http;
    RemoteSender sender(http);
    LogCapture logs;
    EXPECT_TRUE(sender.send_remote("Hello « world » ", server.base_url() + "/type", "s3cret"));
    auto req = server.last_request();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/type");
    EXPECT_EQ(req.body, R"({"text":"Hello « world » "})");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("X-API-Key"), "s3cret");
    EXPECT_TRUE(logs.contains("[INFO] Text sent to remote receiver"));

    EXPECT_TRUE(sender.send_remote("x ", server.base_url() + "/type"));
    EXPECT_FALSE(server.last_request().header("X-API-Key"));
}

TEST(RemoteSender, OnlyStatus200IsSuccess) {
    LoopbackServer server;
    net::HttpClient http;
    RemoteSender sender(http);
    LogCapture logs;
    for (int status : {201, 204, 401, 500}) {
        server.queue_reply(ScriptedReply::with(status, status == 204 ? "" : "{}"));
        EXPECT_FALSE(sender.send_remote("x ", server.base_url())) << status;
        EXPECT_TRUE(logs.contains("[WARNING] Remote receiver returned " + std::to_string(status)));
    }
}

TEST(RemoteSender, PlaintextWarningOnceAndNeverForHttps) {
    LoopbackServer tls({.tls = true});
    net::HttpClientOptions options;
    options.ca_pem = tls.ca_pem();
    net::HttpClient http(options);
    {
        RemoteSender sender(http);
        LogCapture logs;
        EXPECT_TRUE(sender.send_remote("a ", tls.base_url()));
        EXPECT_TRUE(sender.send_remote("b ", tls.base_url()));
        EXPECT_EQ(count_lines(logs, "plaintext"), 0u);
    }
    LoopbackServer plain;
    RemoteSender sender(http);
    LogCapture logs;
    EXPECT_TRUE(sender.send_remote("a ", plain.base_url()));
    EXPECT_TRUE(sender.send_remote("b ", plain.base_url()));
    EXPECT_EQ(count_lines(logs, PLAINTEXT_WARNING), 1u);
    EXPECT_EQ(plain.request_count(), 2u);  // warned, but sent all the same
}

TEST(RemoteSender, FailuresNeverThrow) {
    net::HttpClient http;
    RemoteSender sender(http);
    LogCapture logs;
    for (std::string url : {"http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/",
                            std::string("not a url"), std::string("")}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(sender.send_remote("x ", url));
    }
    EXPECT_EQ(count_lines(logs, "[WARNING] Remote receiver unreachable ("), 3u);
}

TEST(RemoteSender, SilentReceiverGivesUpAfterThreeSeconds) {
    LoopbackServer server;
    server.set_default_reply(ScriptedReply::silence());
    net::HttpClient http;
    RemoteSender sender(http);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sender.send_remote("x ", server.base_url()));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, 2.9);
    EXPECT_LT(took, 4.0);
}

}  // namespace
}  // namespace quillet
