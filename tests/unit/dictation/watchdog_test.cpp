// Every healing step of the watchdog on each platform version, one pass at a time, with the
// recorder, keyboard and event tap faked and time on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "core/dictation/watchdog.h"
#include "support/dictation_fakes.h"
#include "support/log_capture.h"
#include "support/watchdog_versions.h"

namespace quillet::testing {
namespace {

using dictation::WatchdogLimits;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr unsigned HOTKEY = 100;

class FakeKeyboard : public dictation::KeyboardProbe {
  public:
    bool is_key_down(unsigned code) override {
        if (fail)
            throw Error("HID source unavailable");
        return down.contains(code);
    }
    std::set<unsigned> down;
    bool fail = false;
};

class FakeTap : public dictation::EventTapHolder {
  public:
    bool is_enabled() override { return enabled; }
    void enable() override {
        ++enables;
        if (enable_works)
            enabled = true;
    }
    bool recreate() override {
        ++recreates;
        if (recreate_works)
            enabled = true;
        return recreate_works;
    }
    bool enabled = true;
    bool enable_works = true;
    bool recreate_works = true;
    int enables = 0;
    int recreates = 0;
};

struct Watch {
    explicit Watch(Version v) : version(v) { config.set("sound_on", true); }
    dictation::WatchdogContext context() {
        const OsKind os = os_of(version);
        dictation::WatchdogContext ctx{recorder,
                                       cues,
                                       config,
                                       lock_state,
                                       clock,
                                       threads,
                                       status,
                                       keyboard,
                                       {HOTKEY},
                                       dictation::make_timeout_handler(lock_state, run.fn()),
                                       WatchdogLimits::for_os(os)};
        if (version == Version::Mac) {
            ctx.tap = &tap;
            ctx.poller_force_reset = &poller_reset;
        }
        ctx.forget_held_keys = [this] { ++held_forgotten; };
        return ctx;
    }
    void pass() {
        auto ctx = context();
        watchdog_pass(version, ctx);
        threads.join_all();
    }
    // A recording that started `seconds` ago.
    void recording_for(double seconds) { recorder.begin_recording_at(clock.monotonic() - seconds); }
    void lock_on() {
        dictation::LockState::Held held(lock_state);
        held.set_active(true);
    }

    Version version;
    FakeClock clock;
    Config config;
    FakeRecorder recorder{clock};
    FakeCuePlayer cues;
    dictation::LockState lock_state;
    JoiningThreads threads;
    std::ostringstream out;
    StatusLine status{out};
    FakeKeyboard keyboard;
    FakeTap tap;
    std::atomic<bool> poller_reset{false};
    std::atomic<int> held_forgotten{0};
    RunCounter run{recorder};
    LogCapture logs;
};

class EveryVersion : public ::testing::TestWithParam<Version> {};
INSTANTIATE_TEST_SUITE_P(Watchdog, EveryVersion,
                         ::testing::Values(Version::Mac, Version::Windows, Version::Linux),
                         [](const auto& info) { return version_name(info.param); });

// --- broken stream -------------------------------------------------------------------------

struct Broken {
    Version version;
    bool device_changed, stream_error, stalled;
    std::string reason;  // empty: the pass must leave the recording alone
};

class BrokenStream : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenStream, CancelsTheCaptureWithoutARun) {
    const Broken& b = GetParam();
    Watch w(b.version);
    w.keyboard.down = {HOTKEY};
    w.recording_for(3);
    w.lock_on();
    w.recorder.device_changed = b.device_changed;
    w.recorder.stream_error = b.stream_error;
    w.recorder.stalled = b.stalled;
    w.pass();
    if (b.reason.empty()) {
        EXPECT_TRUE(w.recorder.is_recording());
        EXPECT_THAT(w.cues.played(), IsEmpty());
        return;
    }
    EXPECT_FALSE(w.recorder.is_recording());
    EXPECT_EQ(w.run.runs.load(), 0) << "a broken stream's audio is dropped, not transcribed";
    EXPECT_EQ(w.recorder.refreshes.load(), 1);
    EXPECT_THAT(w.cues.played(), ElementsAre("error"));
    EXPECT_EQ(w.out.str(), "\r\x1b[K  (audio " + b.reason + ", reset)\n");
    EXPECT_FALSE(w.lock_state.is_recording_locked());
    const std::string tail = b.version == Version::Mac ? " — mic may have disconnected" : "";
    EXPECT_TRUE(w.logs.contains("[WARNING] Recording reset (" + b.reason + ")" + tail))
        << w.logs.all();
    EXPECT_EQ(w.poller_reset.load(), b.version == Version::Mac);
    EXPECT_EQ(w.held_forgotten.load(), b.version == Version::Mac ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Watchdog, BrokenStream,
    ::testing::Values(Broken{Version::Mac, true, true, true, "input device changed"},
                      Broken{Version::Mac, false, true, true, "stream error"},
                      Broken{Version::Mac, false, false, true, "audio stalled"},
                      Broken{Version::Windows, true, true, true, "stream error"},
                      Broken{Version::Windows, false, false, true, "audio stalled"},
                      Broken{Version::Windows, true, false, false, ""},
                      Broken{Version::Linux, false, true, false, "stream error"},
                      Broken{Version::Linux, true, false, false, ""}),
    [](const auto& info) {
        return version_name(info.param.version) + "_" + std::to_string(info.index);
    });

TEST_P(EveryVersion, HealthyIdleRecorderIsLeftAlone) {
    Watch w(GetParam());
    w.recorder.stalled = true;  // a stall without a recording is nobody's business
    w.pass();
    EXPECT_EQ(w.recorder.resets.load(), 0);
    EXPECT_THAT(w.cues.played(), IsEmpty());
    EXPECT_EQ(w.out.str(), "");
}

// --- time-out ------------------------------------------------------------------------------

struct Timeout {
    Version version;
    bool locked;
    double elapsed;
    bool fires;
};

class RecordingTimeout : public ::testing::TestWithParam<Timeout> {};

TEST_P(RecordingTimeout, TranscribesWhatWasRecordedOnANewThread) {
    const Timeout& t = GetParam();
    Watch w(t.version);
    w.keyboard.down = {HOTKEY};  // push-to-talk: the key is still held
    w.recording_for(t.elapsed);
    if (t.locked)
        w.lock_on();
    w.pass();
    if (!t.fires) {
        EXPECT_EQ(w.run.runs.load(), 0);
        EXPECT_TRUE(w.recorder.is_recording());
        EXPECT_EQ(w.lock_state.is_recording_locked(), t.locked);
        return;
    }
    const std::string kind = t.locked ? "locked" : "PTT";
    EXPECT_EQ(w.run.got_audio.load(), 1) << "a timed-out recording is transcribed";
    EXPECT_EQ(w.threads.count("watchdog-run"), 1);
    EXPECT_NE(w.recorder.last_stop_thread.load(), std::this_thread::get_id());
    EXPECT_EQ(w.recorder.unclaimed_stops.load(), 0) << "the run's stop was not announced";
    EXPECT_FALSE(w.lock_state.is_recording_locked());
    EXPECT_THAT(w.cues.played(), ElementsAre("error"));
    EXPECT_EQ(w.out.str(), "\r\x1b[K  (recording timed out [" + kind + "] — transcribing)\n");
    EXPECT_TRUE(w.logs.contains(fmt::format(
        "[WARNING] Recording timeout after {:.0f}s ({}) — transcribing", t.elapsed, kind)))
        << w.logs.all();
}

INSTANTIATE_TEST_SUITE_P(
    Watchdog, RecordingTimeout,
    ::testing::Values(
        Timeout{Version::Mac, false, 59.9, false}, Timeout{Version::Mac, false, 61.2, true},
        Timeout{Version::Mac, true, 299.0, false}, Timeout{Version::Mac, true, 5399.0, false},
        Timeout{Version::Mac, true, 5401.0, true}, Timeout{Version::Windows, false, 59.9, false},
        Timeout{Version::Windows, false, 61.2, true}, Timeout{Version::Windows, true, 299.0, false},
        Timeout{Version::Windows, true, 301.0, true}, Timeout{Version::Linux, true, 301.0, true}),
    [](const auto& info) {
        return version_name(info.param.version) + "_" + std::to_string(info.index);
    });

TEST(Watchdog, MacTimeoutResetsThePollerAndDoesNotAlsoReportAMissedRelease) {
    Watch w(Version::Mac);
    w.recording_for(5401);  // locked and no key held: both tests would match
    w.lock_on();
    w.pass();
    EXPECT_EQ(w.run.runs.load(), 1);
    EXPECT_TRUE(w.poller_reset.load());
    EXPECT_FALSE(w.logs.contains("missed release"));
}

// --- missed release ------------------------------------------------------------------------

TEST_P(EveryVersion, MissedReleaseIsTranscribedSilently) {
    Watch w(GetParam());
    w.recording_for(1.5);
    w.pass();
    EXPECT_EQ(w.run.got_audio.load(), 1);
    EXPECT_EQ(w.threads.count("watchdog-run"), 1);
    EXPECT_EQ(w.recorder.unclaimed_stops.load(), 0) << "the run's stop was not announced";
    EXPECT_THAT(w.cues.played(), IsEmpty());
    EXPECT_EQ(w.out.str(), "");
    EXPECT_TRUE(w.logs.contains(
        "[WARNING] Recording active but no hotkey physically pressed — missed release, stopping "
        "and transcribing"));
    EXPECT_EQ(w.poller_reset.load(), GetParam() == Version::Mac);
    // The key capture of Linux and Windows must take the next press for a press, not for
    // auto-repeat (macOS keeps no held set).
    EXPECT_EQ(w.held_forgotten.load(), GetParam() == Version::Mac ? 0 : 1);
}

struct NoMissedRelease {
    const char* name;
    double elapsed;
    bool key_down;
    bool locked;
    bool no_hotkeys;
};

class NotAMissedRelease : public ::testing::TestWithParam<std::tuple<Version, NoMissedRelease>> {};

TEST_P(NotAMissedRelease, LeavesTheRecordingRunning) {
    auto [version, c] = GetParam();
    Watch w(version);
    w.recording_for(c.elapsed);
    if (c.key_down)
        w.keyboard.down = {HOTKEY};
    if (c.locked)
        w.lock_on();
    auto ctx = w.context();
    if (c.no_hotkeys)
        ctx.hotkeys.clear();
    if (version == Version::Mac) {
        dictation::watchdog_pass_mac(ctx);
    } else {
        dictation::watchdog_pass_windows(ctx);
    }
    w.threads.join_all();
    EXPECT_EQ(w.run.runs.load(), 0);
    EXPECT_TRUE(w.recorder.is_recording());
}

INSTANTIATE_TEST_SUITE_P(
    Watchdog, NotAMissedRelease,
    ::testing::Combine(::testing::Values(Version::Mac, Version::Windows),
                       ::testing::Values(NoMissedRelease{"InsideGrace", 0.9, false, false, false},
                                         NoMissedRelease{"KeyHeld", 30, true, false, false},
                                         NoMissedRelease{"Locked", 30, false, true, false},
                                         NoMissedRelease{"NoHotkeys", 30, false, false, true})),
    [](const auto& info) {
        return version_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

TEST(Watchdog, WindowsTestsMissedReleaseBeforeTheTimeout) {
    Watch w(Version::Windows);
    w.recording_for(75);  // past the push-to-talk limit, and nobody holds the key
    w.pass();
    EXPECT_EQ(w.run.runs.load(), 1);
    EXPECT_TRUE(w.logs.contains("missed release"));
    EXPECT_FALSE(w.logs.contains("Recording timeout"));
    EXPECT_THAT(w.cues.played(), IsEmpty());
}

// Without a working key probe the missed-release test cannot decide; the time-out still has
// to end a recording whose release was lost, or the microphone would record for ever.
TEST_P(EveryVersion, AFailingKeyProbeLeavesTheTimeoutInForce) {
    Watch w(GetParam());
    w.recording_for(61.2);
    w.keyboard.fail = true;
    w.pass();
    // macOS tests the time-out first and never asks the probe here.
    if (GetParam() != Version::Mac) {
        EXPECT_TRUE(w.logs.contains("[ERROR] Missed-release check error: HID source unavailable"))
            << w.logs.all();
    }
    EXPECT_TRUE(w.logs.contains("[WARNING] Recording timeout after 61s (PTT) — transcribing"));
    EXPECT_EQ(w.run.got_audio.load(), 1);
}

TEST(Watchdog, MacProbeFailureIsLoggedAndTheTapIsStillChecked) {
    Watch w(Version::Mac);
    w.recording_for(3);
    w.keyboard.fail = true;
    w.tap.enabled = false;
    w.pass();
    EXPECT_TRUE(w.logs.contains("[ERROR] Missed-release check error: HID source unavailable"));
    EXPECT_EQ(w.run.runs.load(), 0);
    EXPECT_EQ(w.tap.enables, 1);
}

// --- event tap (macOS) ---------------------------------------------------------------------

TEST(Watchdog, TapThatReenablesIsNotRecreated) {
    Watch w(Version::Mac);
    w.tap.enabled = false;
    const double before = w.clock.monotonic();
    w.pass();
    EXPECT_TRUE(w.logs.contains("[WARNING] Event tap was disabled — re-enabling"));
    EXPECT_DOUBLE_EQ(w.clock.monotonic() - before, 0.5) << "re-tested after the wait";
    EXPECT_EQ(w.tap.recreates, 0);
    EXPECT_TRUE(w.tap.enabled);
}

TEST(Watchdog, TapThatStaysOffIsRecreated) {
    Watch w(Version::Mac);
    w.tap.enabled = false;
    w.tap.enable_works = false;
    w.pass();
    EXPECT_TRUE(w.logs.contains("[ERROR] Re-enable failed — recreating event tap"));
    EXPECT_TRUE(w.logs.contains("[INFO] Event tap recreated successfully"));
    EXPECT_EQ(w.tap.recreates, 1);
}

TEST(Watchdog, TapThatCannotBeRecreatedIsRetriedOncePerPass) {
    Watch w(Version::Mac);
    w.tap.enabled = false;
    w.tap.enable_works = false;
    w.tap.recreate_works = false;
    w.pass();
    w.pass();
    EXPECT_EQ(w.tap.recreates, 2);
    int failures = 0;
    for (const auto& l : w.logs.lines()) {
        failures += l.ends_with(
            "[ERROR] Failed to recreate event tap — Accessibility permission may need reset");
    }
    EXPECT_EQ(failures, 2);
}

TEST(Watchdog, HealthyTapIsLeftAlone) {
    Watch w(Version::Mac);
    w.pass();
    EXPECT_EQ(w.tap.enables, 0);
    EXPECT_THAT(w.logs.lines(), IsEmpty());
}

// --- the loop ------------------------------------------------------------------------------

TEST(Watchdog, LoopWaitsOnePeriodBeforeEachPassAndSurvivesAFailingPass) {
    FakeClock clock;
    LogCapture logs;
    const double start = clock.monotonic();
    std::vector<double> at;
    int passes = 0;
    dictation::run_watchdog_loop(
        clock, 5.0,
        [&] {
            at.push_back(clock.monotonic() - start);
            if (++passes == 2)
                throw Error("probe exploded");
        },
        [&] { return passes < 3; });
    EXPECT_THAT(at, ElementsAre(5.0, 10.0, 15.0));
    EXPECT_TRUE(logs.contains("probe exploded"));
}

TEST(Watchdog, StartReturnsAtOnceAndPassesRunInMilliseconds) {
    // The limits are injected, so the real clock can run the loop with a 5 ms period.
    JoiningThreads threads;
    std::atomic<int> passes{0};
    std::atomic<bool> stop{false};
    threads.start("watchdog", [&] {
        dictation::run_watchdog_loop(
            system_clock(), 0.005, [&] { ++passes; }, [&] { return !stop.load(); });
    });
    while (passes.load() < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    threads.join_all();
    EXPECT_GE(passes.load(), 3);
}

TEST(Watchdog, StartRunsTheLoopOnItsOwnThreadAndLogsWhenAsked) {
    LogCapture logs;
    JoiningThreads threads;
    FakeClock clock;
    std::atomic<int> passes{0};
    std::atomic<std::thread::id> pass_thread{};
    dictation::start_watchdog(
        threads, clock, 5.0,
        [&] {
            pass_thread = std::this_thread::get_id();
            ++passes;
        },
        /*log_started=*/true, [&] { return passes.load() < 2; });
    threads.join_all();
    EXPECT_EQ(passes.load(), 2);
    EXPECT_NE(pass_thread.load(), std::this_thread::get_id());
    EXPECT_TRUE(logs.contains("[INFO] Watchdog started (recording timeout + stall detection)"));
}

}  // namespace
}  // namespace quillet::testing
