#include "core/net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "core/util/json_error.h"
#include "core/util/text.h"

#ifndef QUILLET_VERSION
#define QUILLET_VERSION "0"
#endif

namespace quillet::net {
namespace {

using SteadyClock = std::chrono::steady_clock;

// libcurl's process-wide set-up must run once before any handle exists; it is never undone
// because the client lives until the process ends.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long to_ms(double seconds) {
    if (!(seconds > 0))
        return 1;
    return static_cast<long>(std::ceil(seconds * 1000.0));
}

bool has_line_break(const std::string& s) {
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool has_header(const Headers& headers, std::string_view name) {
    std::string lower = text::to_lower_ascii(name);
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return text::to_lower_ascii(h.first) == lower; });
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// "Name: value" lines in the caller's order. A header with an empty value is written
// "Name;", which is how libcurl is told to send it empty instead of dropping it. Expect is
// cleared so an upload never waits a round trip for "100 Continue".
std::unique_ptr<curl_slist, SlistDeleter> build_header_list(const Headers& headers) {
    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto append = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (!grown)
            throw HttpError("Out of memory while building the request headers");
        list.release();
        list.reset(grown);
    };
    for (const auto& [name, value] : headers) {
        if (name.empty() || name.find(':') != std::string::npos || has_line_break(name) ||
            name.find(' ') != std::string::npos) {
            throw HttpError(fmt::format("Invalid HTTP header name \"{}\"", name));
        }
        if (has_line_break(value)) {
            throw HttpError(
                fmt::format("The value of the HTTP header {} contains a line break", name));
        }
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!has_header(headers, "Expect"))
        append("Expect:");
    return list;
}

// Everything one transfer reports back from libcurl's callbacks.
struct Transfer {
    std::string body;
    Headers headers;
    bool connected = false;
    SteadyClock::time_point last_activity = SteadyClock::now();
    curl_off_t last_up = 0;
    curl_off_t last_down = 0;
    std::size_t max_body = 0;  // 0: no limit
    bool too_large = false;

    void touch() { last_activity = SteadyClock::now(); }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->max_body != 0 && size * count > t->max_body - std::min(t->max_body, t->body.size())) {
        t->too_large = true;
        return 0;  // ends the transfer
    }
    t->body.append(data, size * count);
    t->touch();
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    t->touch();
    // A new status line starts a new header block (after "100 Continue").
    if (line.rfind("HTTP/", 0) == 0) {
        t->headers.clear();
        return line.size();
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return line.size();
    t->headers.emplace_back(text::trim(line.substr(0, colon)), text::trim(line.substr(colon + 1)));
    return line.size();
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(user);
    if (up != t->last_up || down != t->last_down) {
        t->last_up = up;
        t->last_down = down;
        t->touch();
    }
    return 0;
}

// Called once the connection (TCP and TLS) is ready: from here on the read time-out applies.
int on_connected(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    t->touch();
    return CURL_PREREQFUNC_OK;
}

bool is_connect_failure(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

std::string describe(CURLcode code, const char* errbuf) {
    if (errbuf[0] != '\0')
        return errbuf;
    return curl_easy_strerror(code);
}

std::string format_seconds(double s) {
    if (std::floor(s) == s)
        return fmt::format("{:.0f}", s);
    return fmt::format("{:g}", s);
}

}  // namespace

HttpStatusError::HttpStatusError(long status, std::string body)
    : HttpError(fmt::format("The server answered with HTTP status {}", status)),
      status_(status),
      body_(std::move(body)) {}

Json HttpResponse::json() const {
    try {
        return Json::parse(body);
    } catch (const Json::parse_error& e) {
        throw ParseError(fmt::format("The server's reply is not JSON ({})", json_error_text(e)));
    }
}

const HttpResponse& HttpResponse::raise_for_status() const {
    if (status >= 400)
        throw HttpStatusError(status, body);
    return *this;
}

struct HttpClient::Impl {
    HttpClientOptions options;
    CURLSH* share = nullptr;
    // One lock per kind of shared data, as libcurl asks.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    // Idle multi handles: each keeps the parsed certificate store between calls.
    std::mutex multis_mu;
    std::vector<CURLM*> idle_multis;
    std::atomic<std::size_t> connections{0};

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
    }

    CURLM* take_multi() {
        {
            std::lock_guard g(multis_mu);
            if (!idle_multis.empty()) {
                CURLM* m = idle_multis.back();
                idle_multis.pop_back();
                return m;
            }
        }
        CURLM* m = curl_multi_init();
        if (!m)
            throw HttpError("Could not set up the HTTP client (out of memory)");
        return m;
    }
    void give_back(CURLM* m) {
        std::lock_guard g(multis_mu);
        idle_multis.push_back(m);
    }
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
    global_init_once();
    impl_->options = std::move(options);
    if (impl_->options.user_agent.empty()) {
        impl_->options.user_agent = std::string("Quillet/") + QUILLET_VERSION;
    }
    impl_->share = curl_share_init();
    if (!impl_->share)
        throw HttpError("Could not set up the HTTP client (out of memory)");
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
    for (CURLM* m : impl_->idle_multis)
        curl_multi_cleanup(m);
    curl_share_cleanup(impl_->share);
}

std::size_t HttpClient::connections_opened() const {
    return impl_->connections.load();
}

HttpResponse HttpClient::send(const HttpRequest& request) {
    auto headers = build_header_list(request.headers);
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        throw HttpError("Could not set up the HTTP request (out of memory)");
    CURL* e = easy.get();
    Transfer t;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, impl_->options.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, to_ms(request.connect_timeout));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_connected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    if (!impl_->options.ca_pem.empty()) {
        curl_blob blob{const_cast<char*>(impl_->options.ca_pem.data()),
                       impl_->options.ca_pem.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }

    std::unique_ptr<curl_mime, MimeDeleter> mime;
    if (request.file) {
        mime.reset(curl_mime_init(e));
        curl_mimepart* part = curl_mime_addpart(mime.get());
        curl_mime_name(part, request.file->field.c_str());
        curl_mime_filename(part, request.file->filename.c_str());
        curl_mime_type(part, request.file->content_type.c_str());
        curl_mime_data(part, request.file->data.data(), request.file->data.size());
        curl_easy_setopt(e, CURLOPT_MIMEPOST, mime.get());
        if (request.method != "POST") {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    } else if (request.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        if (request.method != "POST") {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    }

    // Drive the transfer ourselves so that the read time-out is checked to the millisecond,
    // not at libcurl's one-second progress ticks.
    CURLM* multi = impl_->take_multi();
    curl_multi_add_handle(multi, e);
    const auto read_limit = std::chrono::milliseconds(to_ms(request.read_timeout));
    const bool has_deadline = request.total_timeout > 0;
    const auto deadline =
        SteadyClock::now() + std::chrono::milliseconds(to_ms(request.total_timeout));
    t.max_body = request.max_response_bytes;
    bool stalled = false;
    bool overdue = false;
    CURLcode result = CURLE_OK;
    while (true) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            curl_multi_remove_handle(multi, e);
            impl_->give_back(multi);
            throw TransportError(fmt::format("HTTP client failure: {}", curl_multi_strerror(mc)));
        }
        if (running == 0)
            break;
        int wait_ms = 1000;
        if (has_deadline) {
            auto left = deadline - SteadyClock::now();
            if (left <= SteadyClock::duration::zero()) {
                overdue = true;
                break;
            }
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            wait_ms = static_cast<int>(std::clamp<long long>(ms, 1, wait_ms));
        }
        if (t.connected) {
            auto left = t.last_activity + read_limit - SteadyClock::now();
            if (left <= SteadyClock::duration::zero()) {
                stalled = true;
                break;
            }
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            wait_ms = static_cast<int>(std::clamp<long long>(ms, 1, wait_ms));
        }
        curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
    if (!stalled && !overdue) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e)
                result = msg->data.result;
        }
    }
    // Removing a transfer cut short closes its connection instead of pooling it.
    curl_multi_remove_handle(multi, e);
    impl_->give_back(multi);

    long new_connections = 0;
    curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &new_connections);
    if (new_connections > 0)
        impl_->connections += static_cast<std::size_t>(new_connections);

    if (stalled) {
        throw TimeoutError(fmt::format("No reply from the server within {} s",
                                       format_seconds(request.read_timeout)));
    }
    if (overdue && !t.connected) {
        throw ConnectError(fmt::format("Could not connect to the server within {} s",
                                       format_seconds(request.total_timeout)));
    }
    if (overdue) {
        throw TimeoutError(fmt::format("No complete reply from the server within {} s",
                                       format_seconds(request.total_timeout)));
    }
    if (t.too_large) {
        throw TransportError(fmt::format("The server's reply is larger than the {} bytes "
                                         "expected at most",
                                         request.max_response_bytes));
    }
    if (result != CURLE_OK) {
        std::string detail = describe(result, errbuf);
        if (is_connect_failure(result) || (result == CURLE_OPERATION_TIMEDOUT && !t.connected)) {
            throw ConnectError(detail);
        }
        if (result == CURLE_OPERATION_TIMEDOUT)
            throw TimeoutError(detail);
        throw TransportError(detail);
    }

    HttpResponse response;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
    response.headers = std::move(t.headers);
    response.body = std::move(t.body);
    return response;
}

HttpResponse HttpClient::post_json(const std::string& url, const Headers& headers, const Json& body,
                                   double connect_timeout, double read_timeout) {
    HttpRequest request;
    request.url = url;
    request.headers = headers;
    if (!has_header(headers, "Content-Type")) {
        request.headers.emplace_back("Content-Type", "application/json");
    }
    // Text that is not valid UTF-8 (a recogniser's stray byte) must not abort the call.
    request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    request.connect_timeout = connect_timeout;
    request.read_timeout = read_timeout;
    return send(request);
}

HttpResponse HttpClient::post_multipart(const std::string& url, const Headers& headers,
                                        MultipartFile file, double connect_timeout,
                                        double read_timeout) {
    HttpRequest request;
    request.url = url;
    request.headers = headers;
    request.file = std::move(file);
    request.connect_timeout = connect_timeout;
    request.read_timeout = read_timeout;
    return send(request);
}

}  // namespace quillet::net
