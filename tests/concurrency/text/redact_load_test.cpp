#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/text/redact.h"
#include "support/fake_recognizer.h"

namespace quillet {
namespace {

// A loader that blocks until released, so that callers pile up on the load lock.
struct GatedLoader {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> loads{0};
    std::atomic<bool> fail{false};

    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }

    RecognizerLoader loader() {
        return [this](const auto&) -> std::unique_ptr<EntityRecognizer> {
            ++loads;
            std::unique_lock lock(mu);
            cv.wait(lock, [this] { return open; });
            if (fail)
                throw std::runtime_error("corrupt weights");
            auto fake = std::make_unique<testing::FakeRecognizer>();
            fake->phrases = {{"Bob", "person name"}};
            return fake;
        };
    }
};

TEST(RedactLoad, ConcurrentFirstCallsLoadOnceAndAllUseTheModel) {
    GatedLoader gate;
    Redactor redactor(gate.loader());
    constexpr int N = 8;
    std::vector<std::string> results(N);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i) {
        threads.emplace_back([&, i] { results[i] = redactor.redact("Bob on 0412 345 678").first; });
    }
    // Readers of the published state must not block on the load in progress.
    EXPECT_FALSE(redactor.gliner_load_failed());
    EXPECT_EQ(redactor.gliner_load_error_detail(), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.release();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(gate.loads.load(), 1);
    for (const auto& r : results)
        EXPECT_EQ(r, "[PERSON_1] on [PHONE_1]");
    EXPECT_FALSE(redactor.gliner_load_failed());
}

TEST(RedactLoad, WarmUpAndADictationDuringItShareOneLoad) {
    GatedLoader gate;
    Redactor redactor(gate.loader());
    redactor.warm_up(std::nullopt);
    redactor.warm_up(std::nullopt);
    std::string result;
    std::thread dictation([&] { result = redactor.redact("Bob called").first; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.release();
    dictation.join();
    EXPECT_EQ(result, "[PERSON_1] called");
    // Both warm-up threads have passed the lock once the dictation could take it; a
    // further redact must not load again.
    redactor.redact("Bob again");
    EXPECT_EQ(gate.loads.load(), 1);
}

TEST(RedactLoad, FailedLoadDuringConcurrentCallsIsPublishedToAll) {
    GatedLoader gate;
    gate.fail = true;
    Redactor redactor(gate.loader());
    std::vector<std::thread> threads;
    std::atomic<int> unmasked_names{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            auto [text, map] = redactor.redact("Bob on 0412 345 678");
            if (text == "Bob on [PHONE_1]")
                ++unmasked_names;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.release();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(unmasked_names.load(), 4);
    EXPECT_TRUE(redactor.gliner_load_failed());
    EXPECT_EQ(redactor.gliner_load_error_detail(), "corrupt weights");
    // Each call made while no model was held tried again, one at a time.
    EXPECT_GE(gate.loads.load(), 1);
    EXPECT_LE(gate.loads.load(), 4);
}

}  // namespace
}  // namespace quillet
