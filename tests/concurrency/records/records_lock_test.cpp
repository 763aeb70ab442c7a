/*
 * Four threads share one History and one Audit, each kept in its own JSON file, and mix adds,
 * in-place updates and reads on them. Once the threads are joined, the entry counts alone show
 * whether a write was lost.
 */
#include <thread>

#include <gtest/gtest.h>

#include "core/records/audit.h"
#include "core/records/history.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

// Without the store lock, interleaved read-append-write cycles lose entries.
TEST(RecordsLock, ConcurrentAddsLoseNothing) {
    testing::TempDir dir;
    testing::FakeClock clock;
    History history(dir / "history.json", clock);
    Audit audit(dir / "audit.json", clock);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                clock.advance(0.01);
                history.add_entry("thread " + std::to_string(t) + " entry " + std::to_string(i) +
                                  " words");
                // Only the first five of ten rounds touch the audit, so the totals are 4 x 10 = 40
                // history entries and 4 x 5 = 20 audit entries.
                if (i < 5) {
                    if (auto stamp = audit.add_entry("raw " + std::to_string(t), "", {})) {
                        audit.update_entry(*stamp, {{"cleaned_text", "done"}});
                    }
                }
                history.get_recent(3);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(history.get_recent().size(), 40u);
    auto entries = audit.get_recent();
    EXPECT_EQ(entries.size(), 20u);
}

}  // namespace
}  // namespace quillet
