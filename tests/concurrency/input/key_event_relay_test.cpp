#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/input/key_event_relay.h"
#include "support/log_capture.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using Event = std::pair<unsigned, bool>;

// What the sink was handed, in order, with a way to wait for a count.
class Seen {
  public:
    void add(unsigned code, bool down) {
        std::lock_guard lock(mu_);
        events_.emplace_back(code, down);
        grew_.notify_all();
    }
    std::vector<Event> wait_for(std::size_t count) {
        std::unique_lock lock(mu_);
        grew_.wait_for(lock, 10s, [&] { return events_.size() >= count; });
        return events_;
    }

  private:
    std::mutex mu_;
    std::condition_variable grew_;
    std::vector<Event> events_;
};

// The hook's side never waits on the handler: while the handler is stuck on the first event,
// further pushes return, and once it goes on every event arrives in the order pushed.
TEST(KeyEventRelay, PushDoesNotWaitForASlowHandler) {
    std::promise<void> go_on;
    std::shared_future<void> released = go_on.get_future().share();
    Seen seen;
    KeyEventRelay relay(
        [&](unsigned code, bool down) {
            if (code == 1 && down)
                released.wait();
            seen.add(code, down);
        },
        "test-relay", logging::get("test"));

    auto pushes = std::async(std::launch::async, [&] {
        relay.push(1, true);
        relay.push(1, false);
        relay.push(2, true);
        relay.push(2, false);
    });
    std::future_status pushed = pushes.wait_for(10s);
    go_on.set_value();
    ASSERT_EQ(pushed, std::future_status::ready) << "push waited for the handler";
    EXPECT_EQ(seen.wait_for(4),
              (std::vector<Event>{{1, true}, {1, false}, {2, true}, {2, false}}));
}

// Events pushed from several threads all arrive, each thread's in its own order.
TEST(KeyEventRelay, EventsFromSeveralThreadsAllArriveInTheirOrder) {
    constexpr unsigned THREADS = 4, EACH = 500;
    Seen seen;
    KeyEventRelay relay([&](unsigned code, bool down) { seen.add(code, down); }, "test-relay",
                        logging::get("test"));
    std::vector<std::thread> pushers;
    for (unsigned t = 0; t < THREADS; ++t) {
        pushers.emplace_back([&relay, t] {
            for (unsigned i = 0; i < EACH; ++i) relay.push(t * EACH + i, i % 2 == 0);
        });
    }
    for (auto& p : pushers) p.join();

    std::vector<Event> events = seen.wait_for(THREADS * EACH);
    ASSERT_EQ(events.size(), THREADS * EACH);
    std::vector<unsigned> next(THREADS, 0);
    for (const auto& [code, down] : events) {
        unsigned t = code / EACH;
        ASSERT_EQ(code % EACH, next[t]) << "thread " << t << "'s events out of order";
        EXPECT_EQ(down, next[t] % 2 == 0);
        ++next[t];
    }
}

// A handler that throws costs that one event, not the keys that follow.
TEST(KeyEventRelay, AHandlerErrorIsLoggedAndLaterEventsStillArrive) {
    testing::LogCapture logs;
    Seen seen;
    KeyEventRelay relay(
        [&](unsigned code, bool down) {
            if (code == 7)
                throw std::runtime_error("microphone gone");
            seen.add(code, down);
        },
        "test-relay", logging::get("hotkey_win"));
    relay.push(7, true);
    relay.push(8, true);
    EXPECT_EQ(seen.wait_for(1), (std::vector<Event>{{8, true}}));
    EXPECT_TRUE(logs.contains("Key handler failed: microphone gone"));
}

// Stopping waits for the handler call in progress, so nothing it uses is torn down under it,
// and no call starts afterwards.
TEST(KeyEventRelay, DestructionWaitsForTheCallInProgress) {
    std::promise<void> entered, go_on;
    std::shared_future<void> released = go_on.get_future().share();
    std::atomic<int> started{0}, finished{0};
    auto relay = std::make_unique<KeyEventRelay>(
        [&](unsigned, bool) {
            if (started++ == 0) {
                entered.set_value();
                released.wait();
                std::this_thread::sleep_for(20ms);
            }
            ++finished;
        },
        "test-relay", logging::get("test"));
    relay->push(1, true);
    entered.get_future().wait();
    relay->push(1, false);

    auto stopping = std::async(std::launch::async, [&] { relay.reset(); });
    go_on.set_value();
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
    int after_stop = finished.load();
    EXPECT_GE(after_stop, 1) << "the destructor returned while the handler was still running";
    EXPECT_EQ(started.load(), after_stop);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(started.load(), after_stop) << "a handler call started after the relay stopped";
}

}  // namespace
}  // namespace quillet
