// The watchdog against the real dispatch: a pass that lands inside the double-tap gap after a
// normal release must not take the recording for one whose release was lost. Time is the
// fake clock of the dispatch rig; the gap fires only when the test moves time on.
#include <gtest/gtest.h>

#include <string>

#include "core/dictation/watchdog.h"
#include "support/dispatch_rig.h"
#include "support/log_capture.h"
#include "support/watchdog_versions.h"

namespace quillet::testing {
namespace {

class NoKeyDown : public dictation::KeyboardProbe {
  public:
    bool is_key_down(unsigned) override { return false; }  // every hotkey is up
};

class GapRace : public ::testing::TestWithParam<Version> {
  protected:
    void pass() {
        const OsKind os = os_of(GetParam());
        dictation::WatchdogContext ctx{
            rig.recorder,
            rig.cues,
            rig.config,
            rig.lock_state,
            rig.clock,
            rig.threads,
            rig.status,
            keyboard,
            {PRIMARY, SECONDARY},
            dictation::make_timeout_handler(rig.lock_state, rig.run.fn()),
            dictation::WatchdogLimits::for_os(os)};
        ctx.release_pending = rig.cb.release_pending;
        watchdog_pass(GetParam(), ctx);
        rig.threads.join_all();
    }

    DispatchRig rig;
    NoKeyDown keyboard;
    LogCapture logs;
};

INSTANTIATE_TEST_SUITE_P(Watchdog, GapRace,
                         ::testing::Values(Version::Mac, Version::Windows, Version::Linux),
                         [](const auto& info) { return version_name(info.param); });

TEST_P(GapRace, PassInsideTheGapLeavesTheReleaseToTheDispatch) {
    rig.script("P100 W1.5 R100 W0.2");  // a normal push-to-talk, 0.2 s into the gap
    ASSERT_TRUE(rig.cb.release_pending());
    pass();
    EXPECT_EQ(rig.run.runs.load(), 0);
    EXPECT_TRUE(rig.recorder.is_recording()) << "the gap's audio belongs to the dictation";
    EXPECT_FALSE(logs.contains("missed release"));

    rig.script("W0.25");  // the gap ends: the dispatch's own delayed run
    EXPECT_EQ(rig.run.runs.load(), 1);
    EXPECT_EQ(rig.run.got_audio.load(), 1);
    EXPECT_FALSE(rig.cb.release_pending());
}

TEST_P(GapRace, PassInsideTheGapAfterALongHoldDoesNotTimeOut) {
    rig.script("P100 W61 R100 W0.1");  // released just past the push-to-talk limit
    pass();
    EXPECT_EQ(rig.run.runs.load(), 0);
    EXPECT_FALSE(logs.contains("Recording timeout"));
    EXPECT_EQ(rig.cues.played(), (std::vector<std::string>{"start", "stop"})) << "no error cue";
    rig.script("W0.3");
    EXPECT_EQ(rig.run.got_audio.load(), 1);
}

TEST_P(GapRace, BrokenStreamInsideTheGapIsStillHealed) {
    rig.script("P100 W1.5 R100 W0.2");
    rig.recorder.stream_error = true;
    pass();
    EXPECT_FALSE(rig.recorder.is_recording());
    EXPECT_TRUE(logs.contains("Recording reset (stream error"));
    rig.script("W0.25");
    EXPECT_EQ(rig.run.got_audio.load(), 0) << "the broken capture's audio is dropped";
}

// A stop without a gap (lock mode off, a broken lock) keeps recording until the stream hands
// over the last words. A pass in that wait sees the keys up and, after a hold past the
// push-to-talk limit, the time-out due; either test would start a second run.
TEST_P(GapRace, PassWhileARunsStopWaitsForTheLastBufferLeavesItToThatRun) {
    rig.script("P100 W61");
    rig.recorder.stop_waiting = true;
    pass();
    EXPECT_EQ(rig.run.runs.load(), 0);
    EXPECT_TRUE(rig.recorder.is_recording());
    EXPECT_FALSE(logs.contains("missed release"));
    EXPECT_FALSE(logs.contains("Recording timeout"));

    rig.recorder.stop_waiting = false;  // a stop that never came: the watchdog acts again
    pass();
    EXPECT_EQ(rig.run.runs.load(), 1);
}

// Once the gap is over (fired, or cancelled by a double tap) nothing is pending any more, so
// a release lost later is still healed.
TEST_P(GapRace, ReleaseLostAfterAnEarlierGapFiredIsHealed) {
    rig.script("P100 W1 R100 W0.5 P100 W1.5");  // one dictation, then a hold whose key-up is lost
    ASSERT_EQ(rig.run.runs.load(), 1);
    ASSERT_FALSE(rig.cb.release_pending());
    pass();
    EXPECT_EQ(rig.run.runs.load(), 2);
    EXPECT_EQ(rig.run.got_audio.load(), 2);
    EXPECT_TRUE(logs.contains("missed release"));
}

TEST_P(GapRace, DoubleTapEmptiesTheSlotAndTheLockKeepsTheRecording) {
    rig.script("P100 W1.5 R100 W0.2 P100 R100");  // locked on
    EXPECT_FALSE(rig.cb.release_pending());
    pass();
    EXPECT_EQ(rig.run.runs.load(), 0);
    EXPECT_TRUE(rig.recorder.is_recording());
}

}  // namespace
}  // namespace quillet::testing
