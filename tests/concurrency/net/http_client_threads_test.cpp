// One HttpClient used from several threads at once: every call succeeds, the calls overlap
// (they are not serialised behind one lock) and idle connections return to the shared pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/net/http_client.h"
#include "support/loopback_server.h"

namespace quillet::net {
namespace {

using quillet::testing::LoopbackServer;
using quillet::testing::ScriptedReply;

void run_concurrently(bool tls) {
    LoopbackServer server({.tls = tls});
    server.set_handler([](const auto& request) {
        return ScriptedReply::delayed(0.4, "{\"echo\":" + request.body + "}");
    });
    HttpClientOptions options;
    if (tls)
        options.ca_pem = server.ca_pem();
    HttpClient client(options);

    std::atomic<int> ok{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            auto reply = client.post_json(server.base_url() + "/", {}, Json{{"n", i}}, 5, 5);
            if (reply.status == 200 && reply.json()["echo"]["n"] == i)
                ++ok;
        });
    }
    for (auto& t : threads)
        t.join();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(ok.load(), 2);
    EXPECT_LT(took, 0.8) << "the two calls did not overlap";
    EXPECT_EQ(server.connection_count(), 2u);

    // Both connections went back to the pool: two more calls open nothing new.
    for (int i = 0; i < 2; ++i)
        client.post_json(server.base_url() + "/", {}, Json{{"n", i}}, 5, 5);
    EXPECT_EQ(server.connection_count(), 2u);
}

TEST(HttpClientThreads, TwoCallsAtOnceBothSucceedPlain) {
    run_concurrently(false);
}
TEST(HttpClientThreads, TwoCallsAtOnceBothSucceedTls) {
    run_concurrently(true);
}

TEST(HttpClientThreads, ManyThreadsManyCalls) {
    LoopbackServer server;
    HttpClient client;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                if (client.post_json(server.base_url() + "/", {}, Json::object(), 5, 5).status ==
                    200) {
                    ++ok;
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok.load(), 40);
    EXPECT_LE(server.connection_count(), 4u);
}

}  // namespace
}  // namespace quillet::net
