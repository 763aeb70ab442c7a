// History replay through the real transcription client against a loopback server that
// speaks the service's /v1/replay exchange.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/dictation/tray_status.h"
#include "core/net/http_client.h"
#include "core/speech/stt_groq.h"
#include "core/tray/history_replay.h"
#include "support/dictation_fakes.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/recording_shell.h"

namespace quillet::tray {
namespace {

using testing::LoopbackServer;
using testing::ScriptedReply;

// Gathers pasted texts behind a mutex, because replay() pastes from another thread. texts()
// returns a copy, so the caller holds nothing that a later paste could change.
class PasteLog : public dictation::Paster {
  public:
    void paste(const std::string& text, bool) override {
        std::lock_guard lock(mu_);
        texts_.push_back(text);
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(mu_);
        return texts_;
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::string> texts_;
};

class ReplayOverHttpTest : public ::testing::Test {
  protected:
    ReplayOverHttpTest()
        : client(
              http, "dev-42", [](const Config&) { return std::string(); }, OsKind::Linux),
          replay(
              config,
              [this](const std::string& raw, const Config& c, const std::string& prompt,
                     bool cleanup) { return client.replay(raw, c, prompt, cleanup); },
              [](const Config&) { return std::string("Format as a list."); }, paster, shell, status,
              clock, threads, OsKind::Linux) {
        // The client is pointed at the loopback server through the config, which is read again for
        // each request.
        config.set("proxy_url", server.base_url());
        config.set("language", "de");
    }

    LoopbackServer server;
    net::HttpClient http;
    SttGroq client;
    Config config;
    PasteLog paster;
    testing::RecordingShell shell;
    dictation::TrayStatus status;
    testing::FakeClock clock;
    testing::JoiningThreads threads;
    testing::LogCapture logs;
    // Declared last because its constructor is handed the members above. Members are built in this
    // order and destroyed in reverse, so they exist before it and outlast it.
    HistoryReplay replay;
};

TEST_F(ReplayOverHttpTest, RateLimitedReplyIsRetriedAndTheCleanedTextPasted) {
    // The first reply is a 200 with usable text, yet its cleanup_error must lead to a second
    // request instead of a paste.
    server.queue_reply(ScriptedReply::with(
        200, R"({"text":"eins zwei","raw":"eins zwei","cleanup_error":"rate_limited"})"));
    server.queue_reply(ScriptedReply::with(200, R"({"text":"- eins\n- zwei","raw":"eins zwei"})"));
    const double start = clock.monotonic();
    replay.replay("eins zwei");
    // replay() works on a thread of its own, so the requests and pastes are complete only after
    // this join.
    threads.join_all();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& req : requests) {
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.path, "/v1/replay");
        EXPECT_EQ(req.header("X-Cleanup"), "true");
        // The header carries the fixture's prompt in encoded form, and the retry must send it
        // again unchanged.
        EXPECT_EQ(req.header("X-Custom-Prompt"), "Rm9ybWF0IGFzIGEgbGlzdC4=");
        EXPECT_EQ(req.body, R"({"raw_text":"eins zwei","source_language":"de"})");
    }
    // The wait between the two attempts is measured on the fake clock.
    EXPECT_DOUBLE_EQ(clock.monotonic() - start, 2.0);
    EXPECT_EQ(paster.texts(), std::vector<std::string>{"- eins\n- zwei "});
    // The count is taken from the cleaned text: "-", "eins", "-", "zwei" make 4, while the raw
    // text has 2 words.
    EXPECT_TRUE(logs.contains("Replayed 4 words")) << logs.all();
}

TEST_F(ReplayOverHttpTest, TemplatesOffSendsNoPromptAndPastesWhatComesBack) {
    config.set("templates_enabled", false);
    // With templates off no cleanup was asked for, so the rate_limited mark is ignored and a
    // single request is enough.
    server.queue_reply(
        ScriptedReply::with(200, R"({"text":"eins zwei","cleanup_error":"rate_limited"})"));
    // run_replay() does its work on the calling thread, so no join is needed before the checks.
    replay.run_replay("eins zwei");
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.last_request().header("X-Cleanup"), "false");
    EXPECT_FALSE(server.last_request().header("X-Custom-Prompt"));
    EXPECT_EQ(paster.texts(), std::vector<std::string>{"eins zwei "});
}

// Three kinds of failure take the same path: an error status, a 200 whose body is not JSON, and a
// port that nothing listens on.
TEST_F(ReplayOverHttpTest, ServiceErrorsPasteNothing) {
    server.queue_reply(ScriptedReply::with(503, R"({"message":"busy"})"));
    replay.run_replay("eins");
    server.queue_reply(ScriptedReply::with(200, "<html>proxy</html>", "text/html"));
    replay.run_replay("eins");
    // Changing the config after construction is enough to redirect the next replay.
    config.set("proxy_url", "http://127.0.0.1:" + std::to_string(testing::unused_port()));
    replay.run_replay("eins");

    EXPECT_TRUE(paster.texts().empty());
    int failures = 0;
    for (const auto& line : logs.lines())
        failures += line.find("Replay failed: ") != std::string::npos ? 1 : 0;
    EXPECT_EQ(failures, 3) << logs.all();
    // Each failure is told, with the reason the client gave.
    const auto notices = shell.calls();
    ASSERT_EQ(notices.size(), 3u);
    for (const auto& n : notices) {
        EXPECT_EQ(n.title, "Replay failed");
        EXPECT_FALSE(n.message.empty());
    }
}

}  // namespace
}  // namespace quillet::tray
