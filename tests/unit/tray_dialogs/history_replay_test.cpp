/*
 * Runs history replay against a scripted service, without a network, and checks what is asked,
 * pasted, logged and told to the user. A replay sends the stored raw text with the template
 * prompt, tries once more after two seconds if the cleanup was rate-limited, and pastes the answer
 * with a trailing space. Replies are taken from a queue, while a paster, a shell and a tray record
 * the outcome. Most tests call run_replay() directly so that results are ready when it returns;
 * replay() does the same work on its own thread.
 */
#include "core/tray/history_replay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/net/http_client.h"
#include "support/dictation_fakes.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"

namespace quillet::tray {
namespace {

using testing::FakeClock;
using testing::JoiningThreads;
using testing::LogCapture;
using testing::RecordingShell;

const char* const RATE_LIMITED_WARNING =
    "Replay rate-limited after retry \u2014 refusing to paste un-templated text";

// Records each paste together with its clipboard flag, or throws when told to fail. Both the list
// and the flag are read under the mutex because a paste can come from a replay thread.
class RecordingPaster : public dictation::Paster {
  public:
    struct Paste {
        std::string text;
        bool restore;
    };
    void paste(const std::string& text, bool restore_clipboard) override {
        std::lock_guard lock(mu);
        // The throw comes before the push, so a failed paste leaves no entry in the list.
        if (fail)
            throw std::runtime_error("no focused window");
        pastes.push_back({text, restore_clipboard});
    }
    std::vector<Paste> all() const {
        std::lock_guard lock(mu);
        return pastes;
    }
    // Set this before a replay starts, since the assignment itself takes no lock.
    bool fail = false;

  private:
    mutable std::mutex mu;
    std::vector<Paste> pastes;
};

// Counts rate-limit alerts. The counter is atomic so that an alert raised on a replay thread can
// be read from the test.
class CountingTray : public dictation::TrayView {
  public:
    void rebuild_menu() override {}
    void show_rate_limited_alert() override { ++alerts; }
    std::atomic<int> alerts{0};
};

// One scripted reply of the fake service: a JSON reply, or an error to throw.
struct Reply {
    Json body;
    std::string error;
};

struct ReplayCall {
    std::string raw;
    std::string prompt;
    bool cleanup;
    double at;  // fake monotonic time of the call
};

// Builds the replay for Windows, where a failed call shows no notice. The prompt callback puts the
// active template id into its text, so a test can see that the prompt came from the current
// config.
class HistoryReplayTest : public ::testing::Test {
  protected:
    HistoryReplayTest()
        : replay(
              config,
              [this](const std::string& raw, const Config&, const std::string& prompt,
                     bool cleanup) { return serve(raw, prompt, cleanup); },
              [](const Config& c) { return "prompt of " + c.get_string("active_template_id"); },
              paster, shell, status, clock, threads, OsKind::Windows) {
        config.set("active_template_id", "email");
        // Rate-limit alerts reach the tray through the status object, so without this line the
        // alert counts would stay at 0.
        status.set_active_tray(&tray);
    }

    // Stands in for the service. The call is recorded before a reply is chosen, so calls that end
    // in an error are counted as well.
    TranscriptionResult serve(const std::string& raw, const std::string& prompt, bool cleanup) {
        std::lock_guard lock(mu);
        calls.push_back({raw, prompt, cleanup, clock.monotonic()});
        // A call beyond the script still gets an answer, and it then shows up as an extra entry in
        // calls or as "unscripted" in a paste.
        if (replies.empty())
            return TranscriptionResult(Json{{"text", "unscripted"}});
        Reply next = replies.front();
        replies.erase(replies.begin());
        // A reply with an error text throws as an unreachable proxy would, and its body is
        // ignored.
        if (!next.error.empty())
            throw net::ConnectError(next.error);
        return TranscriptionResult(next.body);
    }
    // Replaces whatever is left from an earlier script. It takes no lock, so call it only while no
    // replay is running.
    void script(std::vector<Reply> list) { replies = std::move(list); }

    static Reply text(const std::string& t) { return {Json{{"text", t}}, {}}; }
    static Reply limited(const std::string& t) {
        return {Json{{"text", t}, {"cleanup_error", "rate_limited"}}, {}};
    }

    std::mutex mu;
    std::vector<Reply> replies;
    std::vector<ReplayCall> calls;

    Config config;
    RecordingPaster paster;
    RecordingShell shell;
    dictation::TrayStatus status;
    CountingTray tray;
    FakeClock clock;
    JoiningThreads threads;
    LogCapture logs;
    HistoryReplay replay;
};

TEST_F(HistoryReplayTest, TemplatesOnSendsThePromptAndPastesWithASpace) {
    script({text("Dear team, hello.")});
    replay.run_replay("dear team hello");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].raw, "dear team hello");
    EXPECT_EQ(calls[0].prompt, "prompt of email");
    EXPECT_TRUE(calls[0].cleanup);
    const auto pastes = paster.all();
    ASSERT_EQ(pastes.size(), 1u);
    EXPECT_EQ(pastes[0].text, "Dear team, hello. ");
    EXPECT_TRUE(pastes[0].restore);
    // "Dear team, hello." counts as 3 words, since punctuation stays attached to its word and the
    // added space makes no new one.
    EXPECT_TRUE(logs.contains("Replayed 3 words")) << logs.all();
    EXPECT_TRUE(shell.calls().empty());
}

TEST_F(HistoryReplayTest, TemplatesOffAsksNoCleanupAndIgnoresRateLimit) {
    config.set("templates_enabled", false);
    // This reply would cause a retry with templates on. Here the text was never meant to be
    // cleaned, so it is pasted as it is.
    script({limited("raw words back")});
    replay.run_replay("raw words back");
    ASSERT_EQ(calls.size(), 1u);  // no retry
    EXPECT_EQ(calls[0].prompt, "");
    EXPECT_FALSE(calls[0].cleanup);
    ASSERT_EQ(paster.all().size(), 1u);
    EXPECT_EQ(paster.all()[0].text, "raw words back ");
    EXPECT_EQ(tray.alerts.load(), 0);
    EXPECT_FALSE(logs.contains("Replay rate-limited on attempt 1, retrying after 2s"));
}

TEST_F(HistoryReplayTest, RateLimitedOnceRetriesOnceTwoSecondsLater) {
    script({limited("uncleaned"), text("Cleaned text.")});
    replay.run_replay("uncleaned");
    ASSERT_EQ(calls.size(), 2u);
    // serve() stamps each call with the fake clock, so the gap is exactly the wait, with no
    // tolerance needed.
    EXPECT_DOUBLE_EQ(calls[1].at - calls[0].at, 2.0);
    EXPECT_EQ(calls[1].raw, calls[0].raw);
    EXPECT_EQ(calls[1].prompt, calls[0].prompt);
    EXPECT_TRUE(calls[1].cleanup);
    ASSERT_EQ(paster.all().size(), 1u);
    EXPECT_EQ(paster.all()[0].text, "Cleaned text. ");
    EXPECT_TRUE(logs.contains("Replay rate-limited on attempt 1, retrying after 2s"));
    EXPECT_EQ(tray.alerts.load(), 0);
}

TEST_F(HistoryReplayTest, RateLimitedTwiceRefusesToPasteAndTellsTheUser) {
    // Both rounds use the same replay and status, which is how the test sees the alert count stop
    // at 1 while the notices reach 2. script() does not clear calls, so they add up over the
    // rounds.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        script({limited("uncleaned"), limited("uncleaned")});
        replay.run_replay("uncleaned");
    }
    EXPECT_EQ(calls.size(), 4u);  // two per replay, never a third
    EXPECT_TRUE(paster.all().empty());
    // The alert is once per process; the notice comes with every refused replay.
    EXPECT_EQ(tray.alerts.load(), 1);
    const auto notices = shell.calls();
    ASSERT_EQ(notices.size(), 2u);
    for (const auto& n : notices) {
        EXPECT_EQ(n.kind, "notify");
        EXPECT_EQ(n.title, "Template not applied");
        EXPECT_EQ(n.message, "Groq is rate-limited right now. Try again in a minute.");
    }
    EXPECT_TRUE(logs.contains(RATE_LIMITED_WARNING)) << logs.all();
}

// A failed call pastes nothing. The user is told, except on Windows, which shows nothing.
TEST_F(HistoryReplayTest, FailuresStopWithoutPastingAndAreToldExceptOnWindows) {
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        std::size_t calls;
    };
    // In the second case the limited reply triggers the retry and the retry then throws, which
    // gives two calls. A failure on the first call is not retried.
    const Case cases[] = {
        {"first call fails", {{Json(), "connection refused"}}, 1},
        {"retry fails", {limited("x"), {Json(), "connection refused"}}, 2},
    };
    for (OsKind os : {OsKind::Windows, OsKind::Linux, OsKind::MacOS}) {
        // The platform is fixed when a replay is built, so each one needs its own object. They
        // share the fixture's recorders and its reply queue.
        HistoryReplay on_os(
            config,
            [this](const std::string& raw, const Config&, const std::string& prompt,
                   bool cleanup) { return serve(raw, prompt, cleanup); },
            [](const Config&) { return std::string("prompt"); }, paster, shell, status, clock,
            threads, os);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            calls.clear();
            // The shell keeps its calls over all platforms and cases, so only the entries added
            // after this point belong to the current case.
            const std::size_t told_before = shell.calls().size();
            script(c.replies);
            on_os.run_replay("some words");
            EXPECT_EQ(calls.size(), c.calls);
            EXPECT_TRUE(paster.all().empty());
            EXPECT_TRUE(logs.contains("Replay failed: connection refused")) << logs.all();
            const auto all = shell.calls();
            const std::vector<testing::RecordingShell::Call> notices(
                all.begin() + static_cast<std::ptrdiff_t>(told_before), all.end());
            if (os == OsKind::Windows) {
                EXPECT_TRUE(notices.empty());
            } else {
                ASSERT_EQ(notices.size(), 1u);
                EXPECT_EQ(notices[0].title, "Replay failed");
                EXPECT_EQ(notices[0].subtitle, "Could not reach the Quillet proxy.");
                EXPECT_EQ(notices[0].message, "connection refused");
            }
        }
    }
    // An unreachable service does not count as rate-limited, even when the reply before it was.
    EXPECT_EQ(tray.alerts.load(), 0);
}

TEST_F(HistoryReplayTest, EmptyOrMissingTextStopsSilently) {
    // Three forms of no text: an empty string, a reply without the key, and a number where a
    // string belongs. None of them is retried or reported as a failure.
    script({text(""), {Json{{"raw", "x"}}, {}}, {Json{{"text", 42}}, {}}});
    for (int i = 0; i < 3; ++i)
        replay.run_replay("x");
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_TRUE(paster.all().empty());
    EXPECT_TRUE(shell.calls().empty());
    EXPECT_FALSE(logs.contains("Replayed"));
}

TEST_F(HistoryReplayTest, PasteFailureIsOnlyLogged) {
    // The service call succeeds here and only the paste throws. The exception must be caught
    // inside the replay, and the success line must not be logged.
    paster.fail = true;
    script({text("Hello there.")});
    replay.run_replay("hello there");
    EXPECT_TRUE(logs.contains("Replay paste failed: no focused window")) << logs.all();
    EXPECT_FALSE(logs.contains("Replayed"));
    EXPECT_TRUE(shell.calls().empty());
}

TEST_F(HistoryReplayTest, ReplayRunsOnItsOwnThreadAndReturnsAtOnce) {
    std::atomic<bool> release{false};
    std::atomic<bool> entered{false};
    // The callback refers to locals of this test, so join_all() has to run before they go out of
    // scope.
    HistoryReplay blocking(
        config,
        [&](const std::string& raw, const Config&, const std::string&, bool) {
            entered = true;
            // Holds both replays in flight until the test lets them go. If replay() made the call
            // on the caller's thread, the first one would never return, because release is set
            // only after both have been started.
            while (!release.load())
                std::this_thread::yield();
            return TranscriptionResult(Json{{"text", raw + "!"}});
        },
        [](const Config&) { return std::string(); }, paster, shell, status, clock, threads,
        OsKind::Linux);
    blocking.replay("first");
    blocking.replay("second");
    EXPECT_EQ(threads.count("history-replay"), 2);
    EXPECT_TRUE(paster.all().empty());  // still waiting for the service
    release = true;
    threads.join_all();
    // Checked after the join, because a new thread may not have reached the callback any earlier.
    EXPECT_TRUE(entered.load());
    auto pastes = paster.all();
    ASSERT_EQ(pastes.size(), 2u);
    std::vector<std::string> texts{pastes[0].text, pastes[1].text};
    // The two threads may paste in either order, so the texts are sorted before they are compared.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"first! ", "second! "}));
}

// Runs of spaces, tabs and line breaks count as one separator, and those at the ends add no empty
// word. Letters beyond ASCII do not split a word.
TEST(CountWords, SplitsOnWhiteSpaceRuns) {
    EXPECT_EQ(count_words(""), 0);
    EXPECT_EQ(count_words("   "), 0);
    EXPECT_EQ(count_words("one"), 1);
    EXPECT_EQ(count_words("  one\ttwo\n\nthree  "), 3);
    EXPECT_EQ(count_words("Grüße, Jürgen!"), 2);
}

}  // namespace
}  // namespace quillet::tray
