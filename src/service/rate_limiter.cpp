#include "service/rate_limiter.h"

namespace quillet::service {

namespace {
constexpr double WINDOW_SECONDS = 60.0;
}

RateLimiter::RateLimiter(Clock& clock, unsigned per_minute, size_t max_clients)
    : clock_(clock), per_minute_(per_minute), max_clients_(max_clients) {}

bool RateLimiter::allow(const std::string& client) {
    if (per_minute_ == 0) return true;
    double now = clock_.monotonic();
    std::lock_guard lock(mu_);
    if (seen_.size() >= max_clients_) prune(now);
    auto& times = seen_[client];
    while (!times.empty() && times.front() <= now - WINDOW_SECONDS) times.pop_front();
    if (times.size() >= per_minute_) return false;
    times.push_back(now);
    return true;
}

void RateLimiter::prune(double now) {
    for (auto it = seen_.begin(); it != seen_.end();) {
        if (it->second.empty() || it->second.back() <= now - WINDOW_SECONDS) {
            it = seen_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace quillet::service
