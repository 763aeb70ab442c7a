#pragma once
// What the X11 desktop tests share: the environment check, waiting for a condition, and a
// key sink that records what the capture delivered.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quillet::x11_test {

using namespace std::chrono_literals;
using Seen = std::vector<std::pair<unsigned, bool>>;

inline void require_display() {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under ./dev test (needs the X server)";
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// Key events as a capture's sink receives them (code, down), from any thread.
struct Events {
    void add(unsigned c, bool d) {
        std::lock_guard l(mu_);
        seen_.emplace_back(c, d);
    }
    bool has(unsigned c, bool d) {
        std::lock_guard l(mu_);
        for (auto& e : seen_) {
            if (e.first == c && e.second == d) return true;
        }
        return false;
    }
    Seen all() {
        std::lock_guard l(mu_);
        return seen_;
    }
    size_t downs() {
        std::lock_guard l(mu_);
        size_t n = 0;
        for (auto& e : seen_) n += e.second ? 1 : 0;
        return n;
    }

  private:
    std::mutex mu_;
    Seen seen_;
};

}  // namespace quillet::x11_test
