#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>

namespace quillet::testing {
namespace {

// libcurl may deliver one body in several calls, so this appends. Returning anything but the full
// byte count would make libcurl abort the transfer.
size_t append_body(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

}  // namespace

CurlReply curl_call(const CurlRequest& r) {
    CurlReply reply;
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const auto& h : r.headers) headers = curl_slist_append(headers, h.c_str());
    curl_mime* mime = nullptr;
    curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, r.timeout_seconds);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    // Parts take precedence: when both parts and a body are given, the body is not sent.
    if (!r.parts.empty()) {
        mime = curl_mime_init(curl);
        for (const auto& p : r.parts) {
            curl_mimepart* part = curl_mime_addpart(mime);
            curl_mime_name(part, p.name.c_str());
            curl_mime_data(part, p.data.data(), p.data.size());
            if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
            if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
        }
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    } else if (!r.body.empty() || r.method == "POST") {
        // The size goes in first because COPYPOSTFIELDS copies that many bytes at once; without it
        // libcurl would stop at the first NUL. An empty POST also comes through here, with size 0.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, r.body.c_str());
    }
    curl_blob ca{};
    if (!r.ca_pem.empty()) {
        ca.data = const_cast<char*>(r.ca_pem.data());
        ca.len = r.ca_pem.size();
        ca.flags = CURL_BLOB_COPY;
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
    }
    // The minimum sits in the low bits and the maximum in the high bits of one option value, so OR
    // combines them; a zero leaves that end at libcurl's default.
    if (r.tls_min || r.tls_max) curl_easy_setopt(curl, CURLOPT_SSLVERSION, r.tls_min | r.tls_max);
    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    } else {
        reply.error = curl_easy_strerror(rc);
        // A failed transfer can still have a status, for example when the time-out strikes after
        // the headers arrived.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    }
    if (mime) curl_mime_free(mime);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

// A refused connection is reported as closed by the server with nothing received.
RawReply raw_exchange(uint16_t port, const std::string& bytes, int read_timeout_ms, size_t chunk,
                      int pause_ms) {
    RawReply out;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        out.closed_by_server = true;
        return out;
    }
    // With 10 bytes and a chunk of 4 the offsets are 0, 4 and 8, giving pieces of 4, 4 and 2
    // bytes. A chunk of 0 sends everything in one piece.
    size_t step = chunk == 0 ? bytes.size() : chunk;
    for (size_t off = 0; off < bytes.size(); off += step) {
        ssize_t n = ::send(fd, bytes.data() + off, std::min(step, bytes.size() - off),
                           MSG_NOSIGNAL);
        if (n <= 0) {
            // Only the writing stops here; the read loop still runs, to pick up an answer sent
            // before the close.
            out.write_failed = true;
            break;
        }
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    char buf[4096];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        // The time-out starts afresh for each wait, so it limits silence, not the whole exchange.
        // Running into it leaves closed_by_server false.
        if (::poll(&p, 1, read_timeout_ms) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            out.closed_by_server = true;
            break;
        }
        out.received.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// "HTTP/1.1 " is 9 characters and the code 3 more, hence the minimum of 12: "HTTP/1.1 404 Not
// Found" gives 404.
int status_of(const std::string& received) {
    if (received.rfind("HTTP/1.", 0) != 0 || received.size() < 12) return 0;
    return std::stoi(received.substr(9, 3));
}

}  // namespace quillet::testing
