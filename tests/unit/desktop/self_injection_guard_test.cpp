// The guard that lets key capture drop the paste chord Quillet sends itself: exactly the
// announced events, each once, and only until shortly after the sender closed the window.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/input/self_injection_guard.h"
#include "support/fake_clock.h"

namespace quillet {
namespace {

using testing::FakeClock;
using Ev = SelfInjectionGuard::KeyEvent;

constexpr unsigned CTRL = 37, SHIFT = 50, V = 55, RIGHT_ALT = 108;
// Four events in the order they are sent; the counts of pending and claimed events below build on
// this number.
const std::vector<Ev> CTRL_V = {{CTRL, true}, {V, true}, {V, false}, {CTRL, false}};

struct GuardTest : ::testing::Test {
    // Must stay above guard: members are built in the order of declaration, and guard is given
    // this clock.
    FakeClock clock;
    SelfInjectionGuard guard{clock, 0.5};
};

TEST_F(GuardTest, ClaimsEachAnnouncedEventOnceAndNothingElse) {
    guard.open(CTRL_V);
    EXPECT_FALSE(guard.claim(RIGHT_ALT, true)) << "a hotkey is never ours";
    EXPECT_TRUE(guard.claim(CTRL, true));
    EXPECT_FALSE(guard.claim(CTRL, true)) << "a second Ctrl-down is not ours";
    EXPECT_TRUE(guard.claim(V, true));
    EXPECT_TRUE(guard.claim(V, false));
    guard.close();
    // Three of the four events are claimed, so only the Ctrl release is left. It can still be
    // claimed after close because no time has passed.
    EXPECT_EQ(guard.pending(), 1u);
    EXPECT_TRUE(guard.claim(CTRL, false));
    EXPECT_EQ(guard.pending(), 0u);
    EXPECT_FALSE(guard.claim(V, true)) << "after the chord, V is the user's again";
}

TEST_F(GuardTest, NothingIsClaimedWithoutAnAnnouncement) {
    for (const Ev& e : CTRL_V)
        EXPECT_FALSE(guard.claim(e.code, e.down));
}

// Capture reads the events after the sender has flushed them, so closing must not end the
// window at once; but unclaimed events must not linger and swallow later keys.
struct Late {
    const char* name;
    // Seconds between close and the claim, on either side of the fixture's linger of 0.5 s.
    double after_close;
    bool claimed;
};

class LateArrival : public GuardTest, public ::testing::WithParamInterface<Late> {};

TEST_P(LateArrival, IsClaimedOnlyWithinTheLinger) {
    guard.open(CTRL_V);
    guard.close();
    clock.advance(GetParam().after_close);
    EXPECT_EQ(guard.claim(CTRL, true), GetParam().claimed);
    // A claim in time takes one of four events and leaves three; after the linger all of them are
    // dropped together.
    EXPECT_EQ(guard.pending(), GetParam().claimed ? 3u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Guard, LateArrival,
                         ::testing::Values(Late{"AtOnce", 0.0, true},
                                           Late{"WithinLinger", 0.45, true},
                                           Late{"AfterLinger", 0.55, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(GuardTest, SentWithinCoversTheSendingAndTheGivenTimeAfter) {
    EXPECT_FALSE(guard.sent_within(0.15)) << "nothing was ever sent";
    guard.open(CTRL_V);
    clock.advance(5.0);
    EXPECT_TRUE(guard.sent_within(0.15)) << "still sending, however long it takes";
    guard.close();
    clock.advance(0.1);
    EXPECT_TRUE(guard.sent_within(0.15));
    // Now 0.2 s have passed since close, more than the 0.15 s asked about. The events are still
    // unclaimed, so the answer depends on the time of sending and not on claims.
    clock.advance(0.1);
    EXPECT_FALSE(guard.sent_within(0.15));
}

TEST_F(GuardTest, AnOpenWindowDoesNotExpireWhileTheSenderIsSlow) {
    guard.open(CTRL_V);
    // Ten times the linger, which shows that the linger is counted from close and not from open.
    clock.advance(5.0);  // a blocked X connection: the sender has not closed yet
    EXPECT_TRUE(guard.claim(CTRL, true));
}

TEST_F(GuardTest, TwoChordsInARowAreBothClaimed) {
    const std::vector<Ev> ctrl_shift_v = {{CTRL, true}, {SHIFT, true},  {V, true},
                                          {V, false},   {SHIFT, false}, {CTRL, false}};
    guard.open(CTRL_V);
    guard.close();
    // The second open must add to the events still waiting from the first and not replace them: 4
    // and 6 give the 10 claims expected below.
    guard.open(ctrl_shift_v);
    guard.close();
    int claimed = 0;
    for (const Ev& e : CTRL_V)
        claimed += guard.claim(e.code, e.down);
    for (const Ev& e : ctrl_shift_v)
        claimed += guard.claim(e.code, e.down);
    EXPECT_EQ(claimed, 10);
    EXPECT_EQ(guard.pending(), 0u);
}

TEST_F(GuardTest, WindowClosesWhenSendingThrows) {
    try {
        // No explicit close: leaving the block through the exception destroys the Window, and that
        // closes the guard. Left open, the events would not expire, and 0.6 s would change
        // nothing.
        SelfInjectionGuard::Window window(&guard, CTRL_V);
        throw std::runtime_error("X connection lost");
    } catch (const std::runtime_error&) {
    }
    clock.advance(0.6);
    EXPECT_EQ(guard.pending(), 0u) << "a failed send must not leave keys expected for ever";
    EXPECT_FALSE(guard.claim(CTRL, true));
}

TEST_F(GuardTest, WindowWithoutAGuardDoesNothing) {
    SelfInjectionGuard::Window window(nullptr, CTRL_V);
    EXPECT_EQ(guard.pending(), 0u);
}

TEST_F(GuardTest, ConcurrentSenderAndCaptureClaimEveryEventExactlyOnce) {
    constexpr int ROUNDS = 500;
    std::atomic<int> claimed{0};
    std::atomic<bool> done{false};
    std::thread capture([&] {
        // Checks pending as well as done, because the sender can finish while its last events are
        // still unclaimed. The fake clock stands still here, so no event is lost to the linger.
        while (!done || guard.pending() > 0) {
            for (const Ev& e : CTRL_V)
                claimed += guard.claim(e.code, e.down);
        }
    });
    for (int i = 0; i < ROUNDS; ++i) {
        // Opens and closes at once, as the Window lives only for this one pass of the loop.
        SelfInjectionGuard::Window window(&guard, CTRL_V);
    }
    // Set after the last round; an earlier signal could let the capture thread stop at a moment
    // when nothing is pending between two rounds.
    done = true;
    capture.join();
    EXPECT_EQ(claimed.load(), ROUNDS * 4);
}

}  // namespace
}  // namespace quillet
