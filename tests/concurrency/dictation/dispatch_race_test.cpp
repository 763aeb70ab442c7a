// Races the dispatch must win every time: a hotkey press against a break-lock, a press
// against the delayed release's expiry, many break-locks at once, and the once-only
// rate-limit alert. Each is repeated many times; the ThreadSanitizer build runs them too.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "core/dictation/tray_status.h"
#include "support/dispatch_rig.h"

namespace quillet::testing {
namespace {

constexpr int ROUNDS = 300;

const std::string LOCK_ON = "P100 W1 R100 W0.3 P100";

TEST(DispatchRace, HotkeyPressAndBreakLockStartExactlyOneRun) {
    for (int i = 0; i < ROUNDS; ++i) {
        DispatchRig rig;
        rig.script(LOCK_ON);
        ASSERT_TRUE(rig.lock_state.is_recording_locked());
        std::latch go(2);
        bool broke = false;
        std::thread a([&] {
            go.arrive_and_wait();
            rig.cb.on_press(PRIMARY);
        });
        std::thread b([&] {
            go.arrive_and_wait();
            broke = rig.cb.break_lock();
        });
        a.join();
        b.join();
        rig.threads.join_all();
        ASSERT_EQ(rig.run.runs.load(), 1) << "round " << i << ", break_lock won: " << broke;
        ASSERT_EQ(rig.run.got_audio.load(), 1);
        ASSERT_FALSE(rig.lock_state.is_recording_locked());
    }
}

TEST(DispatchRace, PressAgainstExpiryEndsInLockOrRunNeverBoth) {
    int locks = 0, runs = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        DispatchRig rig;
        rig.script("P100 W1 R100");
        std::latch go(2);
        std::thread timer([&] {
            go.arrive_and_wait();
            rig.scheduler.advance(0.4);
        });
        std::thread key([&] {
            go.arrive_and_wait();
            rig.cb.on_press(PRIMARY);
        });
        timer.join();
        key.join();
        rig.threads.join_all();
        const bool locked = rig.lock_state.is_recording_locked();
        const int started = rig.run.runs.load();
        ASSERT_TRUE((locked && started == 0) || (!locked && started == 1))
            << "round " << i << ": locked=" << locked << " runs=" << started;
        if (locked) {
            ASSERT_TRUE(rig.recorder.is_recording()) << "a lock must keep the recording going";
            ++locks;
        } else {
            ASSERT_EQ(rig.run.got_audio.load(), 1);
            ++runs;
        }
    }
    RecordProperty("locks", locks);
    RecordProperty("runs", runs);
}

TEST(DispatchRace, ManyBreakLocksUnlockOnce) {
    for (int i = 0; i < ROUNDS / 3; ++i) {
        DispatchRig rig;
        rig.script(LOCK_ON);
        constexpr int N = 6;
        std::latch go(N);
        std::atomic<int> unlocked{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < N; ++t) {
            threads.emplace_back([&] {
                go.arrive_and_wait();
                if (rig.cb.break_lock())
                    ++unlocked;
            });
        }
        for (auto& t : threads)
            t.join();
        rig.threads.join_all();
        ASSERT_EQ(unlocked.load(), 1);
        ASSERT_EQ(rig.run.runs.load(), 1);
    }
}

class CountingTray : public dictation::TrayView {
  public:
    void rebuild_menu() override { ++rebuilds; }
    void show_rate_limited_alert() override { ++alerts; }
    std::atomic<int> rebuilds{0};
    std::atomic<int> alerts{0};
};

TEST(TrayStatusRace, RateLimitAlertShowsOncePerProcessAcrossThreads) {
    for (int i = 0; i < ROUNDS / 3; ++i) {
        dictation::TrayStatus status;
        CountingTray tray;
        status.set_active_tray(&tray);
        constexpr int N = 6;
        std::latch go(N);
        std::vector<std::thread> threads;
        for (int t = 0; t < N; ++t) {
            threads.emplace_back([&] {
                go.arrive_and_wait();
                status.notify_rate_limited();
                status.set_transcribing(true);
                status.request_menu_refresh();
            });
        }
        for (auto& t : threads)
            t.join();
        ASSERT_EQ(tray.alerts.load(), 1);
        ASSERT_EQ(tray.rebuilds.load(), N);
    }
}

}  // namespace
}  // namespace quillet::testing
