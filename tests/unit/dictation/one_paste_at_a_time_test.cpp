#include "core/dictation/one_paste_at_a_time.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillet::dictation {
namespace {

// A paste that takes a while, as the real ones do (the settle and the wait for the read),
// and notes how many ran at once.
class SlowPaster : public Paster {
public:
    void paste(const std::string& text, bool) override {
        const int now = ++inside_;
        int seen = most_at_once.load();
        while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        {
            std::lock_guard lock(mu_);
            pasted.push_back(text);
        }
        --inside_;
        if (text == "fails") throw std::runtime_error("the paste chord could not be sent");
    }
    std::atomic<int> most_at_once{0};
    std::vector<std::string> pasted;

private:
    std::atomic<int> inside_{0};
    std::mutex mu_;
};

TEST(OnePasteAtATime, OverlappingPastesRunOneAfterTheOtherEvenWhenOneFails) {
    SlowPaster inner;
    OnePasteAtATime paster(inner);
    std::vector<std::thread> threads;
    for (const char* text : {"first dictation", "fails", "a replayed one", "from the phone"}) {
        threads.emplace_back([&paster, text] {
            try {
                paster.paste(text, true);
            } catch (const std::runtime_error&) {
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(inner.most_at_once.load(), 1);
    EXPECT_EQ(inner.pasted.size(), 4u) << "a failed paste must not keep the others waiting";
}

}  // namespace
}  // namespace quillet::dictation
