// The dictation run from stop to delivered text, with every port faked: each row of the
// error table, each delivery branch, history and tray side steps, and the local-mode
// fallbacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/dictation/dictation_run.h"
#include "core/net/http_client.h"
#include "port_fakes.h"
#include "run_rig.h"
#include "support/dictation_fakes.h"
#include "support/log_capture.h"

namespace quillet::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

TEST(DictationRun, SuccessfulDictationPastesTextWithOneSpaceAndRecordsRawHistory) {
    RunRig r;
    r.go();
    EXPECT_THAT(r.paster.pastes, ElementsAre(Pair("hello world ", true)));
    EXPECT_THAT(r.status_lines(),
                ElementsAre("  Transcribing (2.0s audio)...", "  >> hello world "));
    EXPECT_THAT(r.history.entries, ElementsAre("hello world um"));
    EXPECT_EQ(r.tray_view.rebuilds.load(), 1);
    EXPECT_FALSE(r.tray.is_transcribing());
    EXPECT_THAT(r.cues.played(), IsEmpty());
    EXPECT_TRUE(r.logs.contains("[INFO] Transcription result: \"hello world\""));
    EXPECT_TRUE(r.logs.contains("[INFO] History: recorded 3-word raw dictation"));
    EXPECT_TRUE(r.logs.contains("[INFO] Pasted 2 words to focused app"));
    ASSERT_EQ(r.cloud.calls.size(), 1u);
    EXPECT_EQ(r.cloud.calls[0].format, "ogg");
    EXPECT_EQ(r.cloud.calls[0].prompt, "Tidy this up");
    EXPECT_TRUE(r.cloud.calls[0].cleanup);
    EXPECT_DOUBLE_EQ(r.cloud.calls[0].duration, 2.0);
    EXPECT_EQ(r.remote.focus_queries, 1);
}

TEST(DictationRun, TooShortIsIgnoredQuietly) {
    RunRig r;
    r.recorder->force_reset();  // nothing recording
    r.go();
    EXPECT_THAT(r.status_lines(), ElementsAre("  (too short, ignored)"));
    EXPECT_THAT(r.cues.played(), IsEmpty());
    EXPECT_TRUE(r.cloud.calls.empty());
    EXPECT_EQ(r.remote.focus_queries, 0);
}

TEST(DictationRun, StopFailureIsReportedWithoutTouchingTheTranscribingFlag) {
    RunRig r(OsKind::Linux, /*throwing_stop=*/true);
    r.tray.set_transcribing(true);  // another run is transcribing
    r.go();
    EXPECT_THAT(r.status_lines(), ElementsAre("  ERROR: recording failed: device vanished"));
    EXPECT_THAT(r.cues.played(), ElementsAre("error"));
    EXPECT_TRUE(r.logs.contains("[ERROR] stop_recording failed: device vanished"));
    EXPECT_TRUE(r.tray.is_transcribing());
}

// Holds the chosen cloud calls (numbered from 0) until the test lets them through, so that
// two runs overlap in a known way.
class CloudGate {
  public:
    void let_through(std::size_t call) {
        {
            std::lock_guard lock(mu_);
            open_.insert(call);
        }
        cv_.notify_all();
    }
    void pass(std::size_t call) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return open_.contains(call); });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::size_t> open_;
};

bool cloud_calls_reach(FakeCloud& cloud, std::size_t n) {
    for (int i = 0; i < 1000 && cloud.call_count() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return cloud.call_count() == n;
}

// The user spoke again while the first dictation was still being transcribed, and the
// second came back first. Its text waits until the first run has ended, however that ends.
TEST(DictationRun, OverlappingDictationsDeliverInTheOrderTheyWereSpoken) {
    const struct {
        const char* name;
        bool first_fails;
        const char* first_text;
        std::vector<std::string> pasted;
    } cases[] = {
        {"first delivers", false, "first", {"first ", "second "}},
        {"first fails", true, "", {"second "}},
        {"first hears nothing", false, "", {"second "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunRig r;
        CloudGate gate;
        gate.let_through(1);
        r.cloud.answer = [&](std::size_t call) {
            gate.pass(call);
            if (call == 0 && c.first_fails)
                throw net::ConnectError("connection reset");
            TranscriptionResult res;
            res.text = call == 0 ? c.first_text : "second";
            res.raw = res.text;
            return res;
        };
        std::thread first([&] { r.run->_stop_and_transcribe(); });
        ASSERT_TRUE(cloud_calls_reach(r.cloud, 1));
        r.recorder->begin_recording_at(r.clock.monotonic() - 1.0);
        std::thread second([&] { r.run->_stop_and_transcribe(); });
        ASSERT_TRUE(cloud_calls_reach(r.cloud, 2));
        for (int i = 0; i < 1000 && !r.logs.contains("Transcription result: \"second\""); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(r.logs.contains("Transcription result: \"second\""));
        // Room for the second run to paste, were it let through.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate.let_through(0);
        first.join();
        second.join();
        r.threads.join_all();
        std::vector<std::string> pasted;
        for (const auto& p : r.paster.pastes)
            pasted.push_back(p.first);
        EXPECT_EQ(pasted, c.pasted);
        EXPECT_FALSE(r.logs.contains("delivering this one first"));
    }
}

// The tray shows "transcribing" until the last overlapping run has ended, not the first.
TEST(DictationRun, TheTranscribingFlagStaysUpWhileAnyRunTranscribes) {
    RunRig r;
    CloudGate gate;
    r.cloud.answer = [&](std::size_t call) {
        gate.pass(call);
        return r.cloud.result;
    };
    std::thread first([&] { r.run->_stop_and_transcribe(); });
    ASSERT_TRUE(cloud_calls_reach(r.cloud, 1));
    r.recorder->begin_recording_at(r.clock.monotonic() - 1.0);
    std::thread second([&] { r.run->_stop_and_transcribe(); });
    ASSERT_TRUE(cloud_calls_reach(r.cloud, 2));
    gate.let_through(0);
    first.join();
    EXPECT_TRUE(r.tray.is_transcribing()) << "the second run is still transcribing";
    gate.let_through(1);
    second.join();
    r.threads.join_all();
    EXPECT_FALSE(r.tray.is_transcribing());
    EXPECT_EQ(r.paster.pastes.size(), 2u);
}

TEST(DictationRun, TranslationIsShownAfterTheText) {
    RunRig r;
    r.cloud.result.text = "Good morning";
    r.cloud.result.translated_from = "de";
    r.cloud.result.translated_to = "en";
    r.go();
    EXPECT_EQ(r.status_lines().back(), "  >> Good morning   [de → en]");
}

TEST(DictationRun, EmptyTextPastesNothing) {
    RunRig r;
    r.cloud.result.text = "";
    r.go();
    EXPECT_TRUE(r.paster.pastes.empty());
    EXPECT_EQ(r.status_lines().back(), "  (no speech detected)");
    EXPECT_TRUE(r.logs.contains("[INFO] Transcription result: (empty)"));
    EXPECT_TRUE(r.logs.contains("[INFO] No speech detected — nothing to paste"));
}

struct CleanupCase {
    bool enabled;
    std::string prompt;
    std::string log;
    std::string sent_prompt;
};

class CleanupSwitch : public ::testing::TestWithParam<CleanupCase> {};

TEST_P(CleanupSwitch, DecidesThePromptAndTheLogLine) {
    const auto& c = GetParam();
    RunRig r;
    r.config.set("templates_enabled", c.enabled);
    r.templates.prompt = c.prompt;
    r.go();
    EXPECT_TRUE(r.logs.contains("[INFO] " + c.log)) << r.logs.all();
    ASSERT_EQ(r.cloud.calls.size(), 1u);
    EXPECT_EQ(r.cloud.calls[0].prompt, c.sent_prompt);
    EXPECT_EQ(r.cloud.calls[0].cleanup, c.enabled);
}

INSTANTIATE_TEST_SUITE_P(DictationRun, CleanupSwitch,
                         ::testing::Values(CleanupCase{true, "Fix it",
                                                       "Cleanup ON (prompt: 6 chars)", "Fix it"},
                                           CleanupCase{true, "", "Cleanup ON", ""},
                                           CleanupCase{false, "Fix it", "Cleanup OFF", ""}));

TEST(DictationRun, CompressionFailureSendsTheWav) {
    RunRig r;
    r.compressor.fail = true;
    r.go();
    ASSERT_EQ(r.cloud.calls.size(), 1u);
    EXPECT_EQ(r.cloud.calls[0].format, "wav");
    EXPECT_EQ(r.cloud.calls[0].audio, r.recorder->wav_for(2.0));
    EXPECT_TRUE(r.logs.contains(
        "[WARNING] Opus compression failed, sending raw WAV: encoder rejected the header"));
}

TEST(DictationRun, CompressionIsLoggedWithItsRatio) {
    RunRig r;
    r.go();
    const size_t wav = r.recorder->wav_for(2.0).size();
    EXPECT_TRUE(r.logs.contains(fmt::format("[INFO] Compressed WAV {} B -> OGG/Opus {} B ({:.1f}x)",
                                            wav, wav / 8, double(wav) / double(wav / 8))))
        << r.logs.all();
}

// --- the error table -----------------------------------------------------------------------

struct Failure {
    const char* name;
    std::function<std::exception_ptr()> make;
    std::string log;
    std::string status;
    bool key_alert;
};

class ErrorTable : public ::testing::TestWithParam<Failure> {};

TEST_P(ErrorTable, EachFailureHasItsOwnWordsAndTheErrorCue) {
    const auto& f = GetParam();
    RunRig r;
    r.cloud.failure = f.make();
    r.go();
    EXPECT_TRUE(r.logs.contains(f.log)) << r.logs.all();
    EXPECT_EQ(r.status_lines().back(), f.status);
    EXPECT_THAT(r.cues.played(), ElementsAre("error"));
    EXPECT_EQ(r.shell.no_key_alerts.load(), f.key_alert ? 1 : 0);
    EXPECT_EQ(r.threads.count("no-key-alert"), f.key_alert ? 1 : 0);
    EXPECT_FALSE(r.tray.is_transcribing());
    EXPECT_TRUE(r.paster.pastes.empty());
}

template <typename E, typename... A>
std::function<std::exception_ptr()> fail_with(A... args) {
    return [=] { return std::make_exception_ptr(E(args...)); };
}

INSTANTIATE_TEST_SUITE_P(
    DictationRun, ErrorTable,
    ::testing::Values(
        Failure{"Connection", fail_with<net::ConnectError>("refused"),
                "[ERROR] Can't reach Quillet proxy — check your internet connection",
                "  ERROR: can't reach server — check your internet", false},
        Failure{"Status429", fail_with<net::HttpStatusError>(429L, std::string("body")),
                "[WARNING] Rate limit hit (429)", "  Rate limit hit — wait a moment and try again",
                false},
        Failure{"Status502", fail_with<net::HttpStatusError>(502L, std::string("body")),
                "[ERROR] Proxy couldn't reach Groq (502)",
                "  ERROR: speech recognition service unavailable", false},
        Failure{"Status500", fail_with<net::HttpStatusError>(500L, std::string("body")),
                "[ERROR] API error (500): The server answered with HTTP status 500",
                "  ERROR: API returned 500", false},
        Failure{"NoResponse", fail_with<net::HttpStatusError>(0L, std::string("body")),
                "[ERROR] API error (0): The server answered with HTTP status 0",
                "  ERROR: API returned 0", false},
        Failure{"AuthMentioningKey",
                fail_with<CloudAuthError>("Invalid API Key — add your key in Settings"),
                "[ERROR] Invalid API Key — add your key in Settings",
                "  Invalid API Key — add your key in Settings", true},
        Failure{"AuthOther", fail_with<CloudAuthError>("Account suspended"),
                "[ERROR] Account suspended", "  Account suspended", false},
        Failure{"NotJson", fail_with<net::ParseError>("Unexpected reply: not JSON at byte 0"),
                "[ERROR] Unexpected reply: not JSON at byte 0",
                "  Unexpected reply: not JSON at byte 0", false},
        Failure{"Timeout", fail_with<net::TimeoutError>("read timed out after 60 s"),
                "[ERROR] Transcription pipeline error: read timed out after 60 s",
                "  ERROR: read timed out after 60 s", false},
        Failure{"DroppedMidReplyIsNotAConnectionError",
                fail_with<net::TransportError>("connection reset by peer"),
                "[ERROR] Transcription pipeline error: connection reset by peer",
                "  ERROR: connection reset by peer", false},
        Failure{"OtherErrorMentioningKeyGetsNoAlert", fail_with<Error>("bad api key cache"),
                "[ERROR] Transcription pipeline error: bad api key cache",
                "  ERROR: bad api key cache", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DictationRun, PasteFailureEndsThroughTheTableAndClearsTheFlag) {
    RunRig r;
    r.paster.fail = true;
    r.go();
    EXPECT_EQ(r.status_lines().back(), "  ERROR: XTest extension missing");
    EXPECT_THAT(r.cues.played(), ElementsAre("error"));
    EXPECT_FALSE(r.tray.is_transcribing());
}

// --- history, menu and rate-limit side steps -----------------------------------------------

TEST(DictationRun, HistorySideSteps) {
    {
        RunRig r;
        r.config.set("history_enabled", false);
        r.go();
        EXPECT_TRUE(r.history.entries.empty());
        EXPECT_EQ(r.tray_view.rebuilds.load(), 0);
    }
    {
        RunRig r;
        r.history.filtered = true;
        r.go();
        EXPECT_EQ(r.tray_view.rebuilds.load(), 0);
        EXPECT_FALSE(r.logs.contains("History: recorded"));
    }
    {
        RunRig r;
        r.history.fail = true;
        r.go();
        EXPECT_TRUE(r.logs.contains(
            "[WARNING] History write failed (non-fatal): history.json is read-only"));
        EXPECT_EQ(r.paster.pastes.size(), 1u) << "a failed history write must not lose the text";
    }
}

TEST(DictationRun, RateLimitedCleanupShowsTheNoticeOncePerProcess) {
    RunRig r;
    r.cloud.result.cleanup_error = "rate_limited";
    r.go();
    r.recorder->begin_recording_at(r.clock.monotonic() - 1.0);
    r.go();
    EXPECT_EQ(r.tray_view.alerts.load(), 1);
    EXPECT_EQ(r.paster.pastes.size(), 2u);
}

// --- delivery ------------------------------------------------------------------------------

struct Delivery {
    const char* name;
    std::string remote_url;
    bool focused;
    bool receiver_up;
    size_t sends;
    std::vector<std::pair<std::string, bool>> pastes;
};

class DeliveryBranch : public ::testing::TestWithParam<Delivery> {};

TEST_P(DeliveryBranch, ChoosesRemoteOrPasteAndTheRestoreRule) {
    const auto& d = GetParam();
    RunRig r;
    r.config.set("remote_url", d.remote_url);
    r.config.set("receiver_api_key", "rk-1");
    r.remote.focused = d.focused;
    r.remote.receiver_up = d.receiver_up;
    r.go();
    ASSERT_EQ(r.remote.sent.size(), d.sends);
    if (d.sends) {
        EXPECT_THAT(r.remote.sent[0], ElementsAre("hello world ", d.remote_url, "rk-1"));
    }
    EXPECT_EQ(r.paster.pastes, d.pastes);
    EXPECT_EQ(r.status_lines().back(), "  >> hello world ");
}

INSTANTIATE_TEST_SUITE_P(
    DictationRun, DeliveryBranch,
    ::testing::Values(
        Delivery{"RemoteAccepted", "http://10.0.0.5:8686", true, true, 1, {}},
        Delivery{"RemoteRefusedPastesWithoutRestore",
                 "http://10.0.0.5:8686",
                 true,
                 false,
                 1,
                 {{"hello world ", false}}},
        Delivery{"RemoteDesktopWithoutReceiver", "", true, true, 0, {{"hello world ", false}}},
        Delivery{"ReceiverSetButLocalAppFocused",
                 "http://10.0.0.5:8686",
                 false,
                 true,
                 0,
                 {{"hello world ", true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DictationRun, MacWithoutInputMonitoringLeavesTheTextOnTheClipboard) {
    RunRig r(OsKind::MacOS);
    r.permissions.granted.input_monitoring = false;
    r.go();
    EXPECT_TRUE(r.paster.pastes.empty());
    EXPECT_EQ(r.shell.clipboard, "hello world ");
    ASSERT_EQ(r.shell.notes().size(), 1u);
    EXPECT_THAT(r.shell.notes()[0],
                ElementsAre("Paste blocked — permission missing", "Missing: Input Monitoring",
                            "Click the ⚠ warning in the Quillet menu to fix. Your transcription "
                            "has been copied to the clipboard — paste it manually with Cmd+V."));
    EXPECT_TRUE(r.logs.contains("[ERROR] Paste blocked by missing permissions: ax=true im=false"));
}

TEST(DictationRun, MacWithBothGrantsPastes) {
    RunRig r(OsKind::MacOS);
    r.go();
    EXPECT_THAT(r.paster.pastes, ElementsAre(Pair("hello world ", true)));
}

// --- local mode ----------------------------------------------------------------------------

TEST(DictationRun, LocalModeDeliversTheReconstitutedTextAndNeverCallsTheCloud) {
    RunRig r;
    r.config.set("mode", "local");
    r.go();
    EXPECT_TRUE(r.cloud.calls.empty());
    EXPECT_THAT(r.paster.pastes,
                ElementsAre(Pair("Alice Smith called 0412 345 678 about her crown. ", true)));
    EXPECT_EQ(r.recognizer.heard_format, "ogg");
    EXPECT_THAT(r.provider.prompts, ElementsAre("Tidy this up"));
}

TEST(DictationRun, LocalModeWithCleanupOffStillUsesTheProviderWithItsOwnPrompt) {
    RunRig r;
    r.config.set("mode", "local");
    r.config.set("templates_enabled", false);
    r.go();
    EXPECT_THAT(r.provider.prompts, ElementsAre(""));
}

TEST(DictationRun, LocalModeWithoutModelsUsesTheCloudAndStartsOneDownload) {
    RunRig r;
    r.config.set("mode", "local");
    r.models.gliner = false;
    r.models.hold = true;  // the download is still running at the second dictation
    r.run->_stop_and_transcribe();
    r.recorder->begin_recording_at(r.clock.monotonic() - 1.0);
    r.run->_stop_and_transcribe();
    r.models.hold = false;
    r.threads.join_all();
    EXPECT_EQ(r.cloud.calls.size(), 2u);
    EXPECT_EQ(r.models.downloads.load(), 1);
    EXPECT_EQ(r.models.asked_size, "medium.en");
    EXPECT_TRUE(r.logs.contains(
        "[INFO] Local models not present — using cloud for this dictation while download runs"));
}

TEST(DictationRun, LocalModePresenceCheckFailureUsesTheCloud) {
    RunRig r;
    r.config.set("mode", "local");
    r.models.presence_fails = true;
    r.go();
    EXPECT_EQ(r.cloud.calls.size(), 1u);
    EXPECT_EQ(r.models.downloads.load(), 0);
    EXPECT_TRUE(r.logs.contains(
        "[WARNING] Local-mode model presence check failed (models folder unreadable) — using "
        "cloud"));
}

struct LocalFailureCase {
    OsKind os;
    std::vector<std::string> note;
};

class LocalFailure : public ::testing::TestWithParam<LocalFailureCase> {};

TEST_P(LocalFailure, CancelsTheDictationAndNeverFallsBackToTheCloud) {
    RunRig r(GetParam().os);
    r.config.set("mode", "local");
    r.redactor.load_failed = true;
    r.go();
    EXPECT_TRUE(r.cloud.calls.empty());
    EXPECT_TRUE(r.provider.received.empty());
    EXPECT_TRUE(r.paster.pastes.empty());
    EXPECT_EQ(r.status_lines().back(), "  (no speech detected)");
    ASSERT_EQ(r.shell.notes().size(), 1u);
    EXPECT_EQ(r.shell.notes()[0], GetParam().note);
    EXPECT_TRUE(r.logs.contains(
        "[ERROR] Local pipeline failed (PII redaction model failed to load: model file truncated. "
        "Refusing to send transcript to cloud.) — dictation cancelled, names NOT sent to cloud"));
    EXPECT_FALSE(r.tray.is_transcribing());
}

const std::string REASON =
    "PII redaction model failed to load: model file truncated. Refusing to send transcript to "
    "cloud.";

INSTANTIATE_TEST_SUITE_P(
    DictationRun, LocalFailure,
    ::testing::Values(LocalFailureCase{OsKind::MacOS,
                                       {"Quillet", "Local pipeline failed",
                                        REASON +
                                            ". Dictation cancelled — names not sent to cloud."}},
                      LocalFailureCase{OsKind::Windows,
                                       {"Quillet", "",
                                        "Local pipeline failed: " + REASON +
                                            ". Dictation cancelled — names not sent to cloud."}}));

}  // namespace
}  // namespace quillet::testing
