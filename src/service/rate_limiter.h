#pragma once
// Requests per client in a sliding one-minute window, for callers on the shared key.
//
// Threading: allow() is safe from any thread (one mutex). Memory stays bounded: clients
// idle for a whole window are dropped once the table grows past `max_clients`.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/util/clock.h"

namespace quillet::service {

class RateLimiter {
public:
    RateLimiter(Clock& clock, unsigned per_minute, size_t max_clients = 10000);
    // True when `client` may make one more request now (and counts it); always true when
    // the limit is 0.
    bool allow(const std::string& client);

private:
    void prune(double now);

    Clock& clock_;
    unsigned per_minute_;
    size_t max_clients_;
    std::mutex mu_;
    std::unordered_map<std::string, std::deque<double>> seen_;
};

}  // namespace quillet::service
