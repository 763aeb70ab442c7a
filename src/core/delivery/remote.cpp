/*
 * Builds a JSON request around the text, posts it and folds the outcome into a bool, catching even
 * exceptions that are not std::exception so that the caller needs no handler of its own.
 */
#include "core/delivery/remote.h"

#include "core/util/logging.h"

namespace quillet {

RemoteSender::RemoteSender(net::HttpClient& http) : http_(http) {}

bool RemoteSender::send_remote(const std::string& text, const std::string& url,
                               const std::string& key) {
    auto log = logging::get("remote");
    try {
        // The exchange stands last in the condition, so an empty or https address does not use up
        // the one warning. Being atomic, it lets only one of several racing threads see the old
        // false and log.
        if (!url.empty() && !url.starts_with("https://") && !plaintext_warned_.exchange(true)) {
            log->warn("Remote URL is not HTTPS \u2014 text sent in plaintext over the network");
        }
        net::Headers headers{{"Content-Type", "application/json"}};
        if (!key.empty())
            headers.emplace_back("X-API-Key", key);
        net::Json body = net::Json::object();
        body["text"] = text;
        auto response = http_.post_json(url, headers, body, TIMEOUT, TIMEOUT);
        if (response.status == 200) {
            log->info("Text sent to remote receiver");
            return true;
        }
        log->warn("Remote receiver returned {}", response.status);
        return false;
    } catch (const std::exception& e) {
        log->warn("Remote receiver unreachable ({})", e.what());
        return false;
    } catch (...) {
        log->warn("Remote receiver unreachable (unknown error)");
        return false;
    }
}

}  // namespace quillet
