// Transcription service figures:
//  1. service overhead per transcription with an upstream that answers at once, against
//     the plain upload of the same body to a server that answers at once;
//  2. requests per second on /health over TLS with keep-alive;
//  3. the service's memory under 50 concurrent 1 MB uploads (service in its own process).
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "core/net/http_client.h"
#include "core/net/http_server.h"
#include "core/util/clock.h"
#include "core/util/logging.h"
#include "service/client_transport.h"
#include "service/service_host.h"
#include <spdlog/sinks/null_sink.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

using namespace quillet;
using Steady = std::chrono::steady_clock;

namespace {

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

struct Certificate {
    std::string cert_pem, key_pem;
};

std::string pem_of(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

// A self-signed P-256 certificate for 127.0.0.1 (bench builds do not build the test support).
Certificate self_signed() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    BIO* cb = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(cb, cert);
    BIO* kb = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
    Certificate out{pem_of(cb), pem_of(kb)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

// An OpenAI-compatible upstream that answers every call at once.
std::unique_ptr<net::HttpServer> instant_upstream(uint16_t port) {
    net::ServerOptions o;
    o.port = port;
    o.limits.max_connections = 200;
    auto s = std::make_unique<net::HttpServer>(o);
    s->add_route({"POST", "/v1/audio/transcriptions", net::BodyKind::Form, 64 << 20,
                  [](const net::ServerRequest&) {
                      return net::ServerResponse::json(
                          200, {{"text", "hello world this is a test"}, {"language", "English"}});
                  }});
    s->add_route({"POST", "/v1/chat/completions", net::BodyKind::Raw, 16 << 20,
                  [](const net::ServerRequest&) {
                      return net::ServerResponse::json(
                          200, {{"choices", {{{"message", {{"role", "assistant"},
                                                           {"content", "Hello world."}}}}}}});
                  }});
    s->add_route({"POST", "/sink", net::BodyKind::Form, 64 << 20,
                  [](const net::ServerRequest&) { return net::ServerResponse::json(200, {}); }});
    s->start();
    return s;
}

uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

service::ServiceSettings settings_for(uint16_t upstream_port, uint16_t port) {
    service::ServiceSettings s;
    s.bind_address = "127.0.0.1";
    s.port = port;
    s.stt_url = "http://127.0.0.1:" + std::to_string(upstream_port) + "/v1/audio/transcriptions";
    s.llm_url = "http://127.0.0.1:" + std::to_string(upstream_port) + "/v1/chat/completions";
    s.max_connections = 200;
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median milliseconds of `runs` multipart posts of `audio` to `url` on one keep-alive handle.
double timed_posts(const std::string& url, const std::string& audio, int runs,
                   std::vector<std::string> headers = {}) {
    CURL* c = curl_easy_init();
    curl_slist* h = nullptr;
    for (auto& x : headers) h = curl_slist_append(h, x.c_str());
    h = curl_slist_append(h, "Expect:");
    curl_mime* mime = curl_mime_init(c);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "audio");
    curl_mime_filename(part, "audio.ogg");
    curl_mime_type(part, "audio/ogg");
    curl_mime_data(part, audio.data(), audio.size());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    std::vector<double> ms;
    for (int i = 0; i < runs + 5; ++i) {
        auto t0 = Steady::now();
        curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) std::fprintf(stderr, "unexpected status %ld\n", status);
        if (i >= 5) ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    }
    curl_mime_free(mime);
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    return median(ms);
}

void overhead() {
    auto upstream = instant_upstream(0);
    net::HttpClient client;
    service::ClientTransport transport(client);
    service::ServiceHost host(settings_for(upstream->port(), 0), transport, system_clock());
    host.start();
    std::string audio(100 * 1024, 'a');  // about 80 s of speech as Ogg/Opus
    std::string sink = "http://127.0.0.1:" + std::to_string(upstream->port()) + "/sink";
    double upload = timed_posts(sink, audio, 200);
    double service = timed_posts(host.base_url() + "/v1/transcribe", audio, 200,
                                 {"X-Groq-Key: k", "X-Language: en", "X-Cleanup: true"});
    std::printf("transcribe, 100 KiB upload, instant upstream (median of 200):\n");
    std::printf("  upload alone          %.3f ms\n", upload);
    std::printf("  through the service   %.3f ms (recognition + cleanup upstream calls)\n",
                service);
    std::printf("  service overhead      %.3f ms (target < 2 ms plus the upload)\n",
                service - upload);
}

void health_rps() {
    Certificate cert = self_signed();
    net::ServerOptions o;
    o.tls = net::TlsPem{cert.cert_pem, cert.key_pem};
    o.limits.max_connections = 64;
    net::HttpServer server(o);
    service::ServiceSettings s;
    net::HttpClient client;
    service::ClientTransport transport(client);
    service::TranscriptionService svc(s, transport, system_clock());
    svc.register_routes(server);
    server.start();
    std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/health?platform=mac";
    for (int clients : {1, 4, 16}) {
        std::atomic<bool> stop{false};
        std::atomic<long> done{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < clients; ++t) {
            threads.emplace_back([&] {
                CURL* c = curl_easy_init();
                curl_blob ca{const_cast<char*>(cert.cert_pem.data()),
                             cert.cert_pem.size(), CURL_BLOB_COPY};
                curl_easy_setopt(c, CURLOPT_URL, url.c_str());
                curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
                curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
                while (!stop.load()) {
                    if (curl_easy_perform(c) == CURLE_OK) ++done;
                }
                curl_easy_cleanup(c);
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        long start = done.load();
        auto t0 = Steady::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        long n = done.load() - start;
        double secs = std::chrono::duration<double>(Steady::now() - t0).count();
        stop = true;
        for (auto& t : threads) t.join();
        std::printf("/health over TLS, keep-alive, %2d clients: %.0f requests/s\n", clients,
                    n / secs);
    }
}

long rss_kib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
}

void memory_under_uploads() {
    uint16_t up_port = free_port();
    uint16_t svc_port = free_port();
    pid_t child = fork();
    if (child == 0) {
        // The service alone in this process, so its memory is measured apart from the clients.
        net::HttpClient client;
        service::ClientTransport transport(client);
        service::ServiceHost host(settings_for(up_port, svc_port), transport, system_clock());
        host.start();
        pause();
        _exit(0);
    }
    auto upstream = instant_upstream(up_port);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long before = rss_kib(child, "VmRSS:");
    std::string audio(1024 * 1024, 'b');
    std::string url = "http://127.0.0.1:" + std::to_string(svc_port) + "/v1/transcribe";
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 50; ++i) {
        threads.emplace_back([&] {
            if (timed_posts(url, audio, 1, {"X-Groq-Key: k"}) > 0) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    long peak = rss_kib(child, "VmHWM:");
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::printf("50 concurrent 1 MiB uploads (x6 each, %d clients done): service RSS %.1f MiB "
                "idle, peak %.1f MiB (%.2f MiB per upload in flight)\n",
                ok.load(), before / 1024.0, peak / 1024.0, (peak - before) / 1024.0 / 50);
}

}  // namespace

int main() {
    logging::init_for_test(std::make_shared<spdlog::sinks::null_sink_mt>());
    curl_global_init(CURL_GLOBAL_ALL);
    memory_under_uploads();  // first: fork before this process has threads
    overhead();
    health_rps();
    return 0;
}
