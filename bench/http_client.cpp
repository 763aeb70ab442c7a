// Client overhead per call against a loopback server: request build + send + reply parse,
// cold (a new client, so a new TCP connection and a full TLS handshake) and warm (the pooled
// connection reused). The figures include the loopback server's own work, so they are an
// upper bound of the client's share. Prints medians and the cold/warm ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/net/http_client.h"
#include "support/loopback_server.h"

namespace {

using quillet::net::HttpClient;
using quillet::net::HttpClientOptions;
using quillet::net::Json;
using quillet::testing::LoopbackServer;
using quillet::testing::ScriptedReply;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One request shaped like a provider call: a ~1 KB JSON body, a JSON reply parsed back.
double one_call_ms(HttpClient& client, const std::string& url, const Json& body) {
    auto start = std::chrono::steady_clock::now();
    auto reply = client.post_json(url, {{"Authorization", "Bearer sk-bench"}}, body, 5, 5);
    auto parsed = reply.raise_for_status().json();
    auto end = std::chrono::steady_clock::now();
    if (!parsed.contains("choices")) std::abort();
    return std::chrono::duration<double, std::milli>(end - start).count();
}

void measure(bool tls) {
    LoopbackServer server(LoopbackServer::Options{tls});
    server.set_default_reply(ScriptedReply::with(
        200, R"({"choices":[{"message":{"role":"assistant","content":"Clean text."}}]})"));
    HttpClientOptions options;
    if (tls) options.ca_pem = server.ca_pem();
    const std::string url = server.base_url() + "/v1/chat/completions";
    Json body = {{"model", "gpt-4o-mini"},
                 {"messages", Json::array({{{"role", "system"}, {"content", std::string(900, 'p')}},
                                           {{"role", "user"}, {"content", "raw text"}}})},
                 {"temperature", 0.1},
                 {"max_tokens", 4096}};

    std::vector<double> cold;
    for (int i = 0; i < 40; ++i) {
        HttpClient fresh(options);  // nothing pooled: connect and handshake every time
        cold.push_back(one_call_ms(fresh, url, body));
    }
    HttpClient pooled(options);
    one_call_ms(pooled, url, body);  // open the connection once
    std::vector<double> warm;
    for (int i = 0; i < 300; ++i) warm.push_back(one_call_ms(pooled, url, body));

    double c = median(cold), w = median(warm);
    std::printf("%-5s cold median %.3f ms   warm median %.3f ms   cold/warm %.1fx   "
                "connections opened by the pooled client: %zu\n",
                tls ? "https" : "http", c, w, c / w, pooled.connections_opened());
}

}  // namespace

int main() {
    measure(false);
    measure(true);
    return 0;
}
