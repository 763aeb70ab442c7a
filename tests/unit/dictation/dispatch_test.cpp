// The hotkey state machine, driven through the real dispatch with a fake recorder, cue
// player, clock and scheduler. Each row of the table is a key sequence and what the user
// must hear, see and get.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "core/util/logging.h"

#include "support/dispatch_rig.h"
#include "support/log_capture.h"

namespace quillet::testing {
namespace {

using ::testing::ElementsAreArray;

struct Sequence {
    std::string name;
    bool double_tap_lock;
    std::string events;
    std::vector<std::string> cues;
    int runs;             // dictation runs started
    int runs_with_audio;  // runs that got the recording
    bool locked_after;
    bool recording_after;
    std::vector<std::string> status;
    std::vector<std::string> logs;  // lines that must have been logged
};

const std::string P = "P" + std::to_string(PRIMARY);
const std::string R = "R" + std::to_string(PRIMARY);
const std::string P2 = "P" + std::to_string(SECONDARY);
const std::string R2 = "R" + std::to_string(SECONDARY);
const std::string LETTER_DOWN = "P" + std::to_string(LETTER);

std::string seq(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts)
        out += p + " ";
    return out;
}

std::vector<Sequence> sequences() {
    return {
        {"PressReleaseNoSecondPress",
         true,
         seq({P, "W1", R, "W0.4"}),
         {"start", "stop"},
         1,
         1,
         false,
         false,
         {"  Recording..."},
         {"[INFO] Delayed release fired — starting transcription"}},
        {"SecondPressInsideGapLocks",
         true,
         seq({P, "W1", R, "W0.3", P, "W0.2", R, "W1"}),
         {"start", "stop", "lock"},
         0,
         0,
         true,
         true,
         {"  Recording...", "  Recording (locked)..."},
         {"[INFO] Lock recording STARTED (double-tap)"}},
        {"SecondPressAfterGapIsANewDictation",
         true,
         seq({P, "W1", R, "W0.5", P, "W1", R, "W0.5"}),
         {"start", "stop", "start", "stop"},
         2,
         2,
         false,
         false,
         {"  Recording...", "  Recording..."},
         {}},
        {"LetterKeyEndsLock",
         true,
         seq({P, "W1", R, "W0.3", P, "W5", R, "W1", "B"}),
         {"start", "stop", "lock"},
         1,
         1,
         false,
         false,
         {"  Recording...", "  Recording (locked)..."},
         {"[INFO] Lock recording STOPPED (any-key break)"}},
        {"HotkeyPressEndsLockAndItsReleaseIsOrdinary",
         true,
         seq({P, "W1", R, "W0.3", P, "W5", R, "W2", P, "W0.1", R, "W0.5"}),
         {"start", "stop", "lock"},
         2,
         1,
         false,
         false,
         {"  Recording...", "  Recording (locked)..."},
         {"[INFO] Lock recording STOPPED (hotkey press)",
          "[INFO] Delayed release fired — starting transcription"}},
        {"LockOffRunsAtOnceAndQuickPressRecordsAgain",
         false,
         seq({P, "W1", R, "W0.1", P}),
         {"start", "stop", "start"},
         1,
         1,
         false,
         true,
         {"  Recording...", "  Recording..."},
         {}},
        {"PrimaryThenSecondaryLocks",
         true,
         seq({P, "W1", R, "W0.3", P2, "W1", R2, "W1"}),
         {"start", "stop", "lock"},
         0,
         0,
         true,
         true,
         {"  Recording...", "  Recording (locked)..."},
         {}},
        {"BothHeldReleasedInsideGapGiveOneRunWithAudio",
         true,
         seq({P, "W0.5", P2, "W1", R, "W0.1", R2, "W1"}),
         {"start", "start", "stop", "stop"},
         2,
         1,
         false,
         false,
         {"  Recording..."},
         {}},
        {"BothReleasedThenDoubleTapLocksWithoutAStrayRun",
         true,
         seq({P, "W0.5", P2, "W1", R, "W0.1", R2, "W0.1", P, "W2"}),
         {"start", "start", "stop", "stop", "lock"},
         0,
         0,
         true,
         true,
         {"  Recording...", "  Recording (locked)..."},
         {}},
        // The release of the press that stopped a lock has nothing left to lock on: a
        // double tap meant to stop records afresh instead of showing an empty lock.
        {"DoubleTapThatStopsALockRecordsAfresh",
         true,
         seq({P, "W1", R, "W0.3", P, "W5", R, "W2", P, "W0.1", R, "W0.1", P, "W1"}),
         {"start", "stop", "lock", "start"},
         1,
         1,
         false,
         true,
         {"  Recording...", "  Recording (locked)...", "  Recording..."},
         {"[INFO] Lock recording STOPPED (hotkey press)"}},
        // The first of two releases has stopped the recording; a press in the second's gap
        // starts a new one, and the second's empty run is cancelled with it.
        {"PressInTheLaterGapAfterTheFirstRunRecordsAfresh",
         true,
         seq({P, "W0.5", P2, "W1", R, "W0.3", R2, "W0.15", P, "W1"}),
         {"start", "start", "stop", "stop", "start"},
         1,
         1,
         false,
         true,
         {"  Recording...", "  Recording..."},
         {}},
        {"OtherKeysOutsideLockDoNothing",
         true,
         seq({P, "B", "W0.1", "B"}),
         {"start"},
         0,
         0,
         false,
         true,
         {"  Recording..."},
         {}},
        {"NonHotkeyCodesAreIgnored",
         true,
         seq({LETTER_DOWN, "P1", "R1", "W1"}),
         {},
         0,
         0,
         false,
         false,
         {},
         {}},
    };
}

class DispatchSequences : public ::testing::TestWithParam<Sequence> {};

TEST_P(DispatchSequences, FollowTheTransitionTable) {
    const Sequence& s = GetParam();
    LogCapture logs;
    DispatchRig rig(s.double_tap_lock);
    rig.script(s.events);
    EXPECT_THAT(rig.cues.played(), ElementsAreArray(s.cues));
    EXPECT_EQ(rig.run.runs.load(), s.runs);
    EXPECT_EQ(rig.run.got_audio.load(), s.runs_with_audio);
    EXPECT_EQ(rig.lock_state.is_recording_locked(), s.locked_after);
    EXPECT_EQ(rig.recorder.is_recording(), s.recording_after);
    EXPECT_THAT(rig.status_lines(), ElementsAreArray(s.status));
    for (const auto& line : s.logs)
        EXPECT_TRUE(logs.contains(line)) << line << "\n" << logs.all();
    EXPECT_EQ(rig.threads.count("dictation"), s.runs);
    // Each run is announced to the recorder before its thread can reach the stop, so a
    // press in between waits for the hand-over.
    EXPECT_EQ(rig.recorder.stop_claims.load(), s.runs);
    EXPECT_EQ(rig.recorder.unclaimed_stops.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Dispatch, DispatchSequences, ::testing::ValuesIn(sequences()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Dispatch, DelayedRunStartsAtTheEndOfTheGapAndKeepsItsAudio) {
    DispatchRig rig;
    rig.script(seq({P, "W2", R, "W0.39"}));
    EXPECT_EQ(rig.run.runs.load(), 0) << "the run must wait for the whole gap";
    EXPECT_TRUE(rig.recorder.is_recording()) << "the gap is still recorded";
    rig.script("W0.01");
    EXPECT_EQ(rig.run.runs.load(), 1);
    EXPECT_EQ(rig.recorder.handed_over.load(), 1);
    EXPECT_NE(rig.recorder.last_stop_thread.load(), std::this_thread::get_id())
        << "the run must not stop the recorder on the caller's thread";
}

// A release marks where the speech ended, so the stop after the double-tap gap need not wait
// for the stream to deliver more; a lock makes that mark void again, and the stop that ends
// a lock must wait for the last words.
TEST(Dispatch, ReleaseMarksTheEndOfSpeechUnlessTheRecordingGoesOn) {
    const struct {
        std::string events;
        bool marked_at_stop;
    } cases[] = {
        {seq({P, "W1", R, "W0.4"}), true},
        {seq({P, "W1", R, "W0.3", P, "W5", R, "W1", "B"}), false},
        {seq({P, "W1", R, "W0.3", P, "W5", R, "W2", P}), false},
    };
    for (const auto& c : cases) {
        DispatchRig rig;
        rig.script(c.events);
        ASSERT_EQ(rig.recorder.stops.load(), 1) << c.events;
        EXPECT_EQ(rig.recorder.last_stop_had_end_mark.load(), c.marked_at_stop) << c.events;
    }
}

TEST(Dispatch, LockedReleaseChangesNothing) {
    DispatchRig rig;
    rig.script(seq({P, "W1", R, "W0.3", P}));
    rig.cues.clear();
    rig.script(seq({R, "W10"}));
    EXPECT_TRUE(rig.cues.played().empty());
    EXPECT_EQ(rig.scheduler.waiting(), 0u);
    EXPECT_TRUE(rig.lock_state.is_recording_locked());
    EXPECT_EQ(rig.run.runs.load(), 0);
}

TEST(Dispatch, BreakLockReportsWhetherItUnlocked) {
    DispatchRig rig;
    rig.script(seq({P, "B", R, "W0.3", P, "B", "B"}));
    EXPECT_EQ(rig.break_results, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(rig.run.runs.load(), 1);
}

// Calls `action` once, on the logging thread, when a line containing `text` is logged: a key
// event that lands exactly while the dispatch is between two steps.
class InterruptAtLine : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  public:
    InterruptAtLine(std::string text, std::function<void()> action)
        : text_(std::move(text)), action_(std::move(action)) {}
    bool fired() const { return fired_; }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (fired_ || std::string_view(msg.payload.data(), msg.payload.size()).find(text_) ==
                          std::string_view::npos)
            return;
        fired_ = true;
        action_();
    }
    void flush_() override {}

  private:
    std::string text_;
    std::function<void()> action_;
    bool fired_ = false;
};

// The moment a run is decided on (the gap ran out, or a key broke the lock), the recording
// already belongs to that run's stop. A press in between must find it so and wait for the
// hand-over; taken for a recording the other hotkey holds, it was refused, and the user
// spoke into nothing after hearing the start cue.
TEST(Dispatch, APressAsARunIsDecidedFindsTheRecordingClaimed) {
    struct Case {
        const char* name;
        std::string setup, trigger, line;
    };
    const Case cases[] = {
        {"the gap runs out", seq({P, "W2", R}), "W0.4", "Delayed release fired"},
        {"a key breaks the lock", seq({P, "W1", R, "W0.2", P}), "B",
         "Lock recording STOPPED (any-key break)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DispatchRig rig;
        rig.script(c.setup);
        LogCapture restore_afterwards;
        auto press = std::make_shared<InterruptAtLine>(c.line, [&] { rig.cb.on_press(PRIMARY); });
        logging::init_for_test(press);
        rig.script(c.trigger);
        EXPECT_TRUE(press.get()->fired());
        EXPECT_EQ(rig.recorder.refused_unclaimed.load(), 0);
        EXPECT_EQ(rig.run.runs.load(), 1);
    }
}

TEST(Dispatch, WatchdogResetLeavesLockOffSoNextPressRecordsAfresh) {
    DispatchRig rig;
    rig.script(seq({P, "W1", R, "W0.3", P}));
    ASSERT_TRUE(rig.lock_state.is_recording_locked());
    // What the watchdog's timeout handler does: lock off, then a run that stops the recorder.
    rig.lock_state.reset_lock_state();
    rig.run.fn()();
    rig.script(seq({P}));
    EXPECT_THAT(rig.cues.played(), ElementsAreArray({"start", "stop", "lock", "start"}));
    EXPECT_TRUE(rig.recorder.is_recording());
    EXPECT_EQ(rig.recorder.starts.load(), 2);
}

// Lock mode means a recording goes on hands-free; a press in a gap whose recording never
// started or was reset must not show "locked" over silence.
TEST(Dispatch, APressInTheGapLocksOnlyARunningRecording) {
    const struct {
        std::string name;
        bool mic_available;
        bool reset_in_gap;  // what the watchdog does to a broken stream
        std::vector<std::string> cues;
    } cases[] = {
        {"no microphone", false, false, {"start", "error", "start", "error"}},
        {"recording reset in the gap", true, true, {"start", "stop", "start"}},
    };
    for (const auto& c : cases) {
        DispatchRig rig;
        rig.recorder.mic_available = c.mic_available;
        rig.script(seq({P, "W1", R, "W0.1"}));
        if (c.reset_in_gap)
            rig.recorder.force_reset();
        rig.script(seq({P, "W1"}));
        EXPECT_FALSE(rig.lock_state.is_recording_locked()) << c.name;
        EXPECT_THAT(rig.cues.played(), ElementsAreArray(c.cues)) << c.name;
        EXPECT_EQ(rig.recorder.is_recording(), c.mic_available) << c.name;
        EXPECT_EQ(rig.run.runs.load(), 0) << c.name << ": the gap's run is cancelled";
    }
}

TEST(Dispatch, NoMicrophoneShowsTheAlertOnItsOwnThreadAtEveryPress) {
    DispatchRig rig;
    rig.recorder.mic_available = false;
    rig.script(seq({P, R, "W1", P, R, "W1"}));
    EXPECT_EQ(rig.mic_alerts.load(), 2);
    EXPECT_EQ(rig.threads.count("no-mic-alert"), 2);
    EXPECT_THAT(rig.cues.played(), ElementsAreArray({"start", "error", "start", "error"}));
    EXPECT_THAT(rig.status_lines(),
                ElementsAreArray({"  (mic unavailable)", "  (mic unavailable)"}));
    EXPECT_FALSE(rig.recorder.is_recording());
    EXPECT_EQ(rig.run.got_audio.load(), 0);
}

TEST(Dispatch, SoundOffSilencesEveryCueButKeepsTheBehaviour) {
    DispatchRig rig(true, /*sound_on=*/false);
    rig.script(seq({P, "W1", R, "W0.3", P}));
    EXPECT_TRUE(rig.cues.played().empty());
    EXPECT_THAT(rig.cues.requested(), ElementsAreArray({"start", "stop", "lock"}));
    EXPECT_TRUE(rig.lock_state.is_recording_locked());
}

TEST(Dispatch, SoundSettingIsReadAtEveryKeyEvent) {
    DispatchRig rig(true, /*sound_on=*/true);
    rig.script(seq({P}));
    rig.config.set("sound_on", false);
    rig.script(seq({"W1", R, "W1"}));
    EXPECT_THAT(rig.cues.played(), ElementsAreArray({"start"}));
}

}  // namespace
}  // namespace quillet::testing
