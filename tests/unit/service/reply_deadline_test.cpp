// The desktop stops waiting for a dictation's reply 30 s + 2 s per second of audio after its
// upload (its read time-out). A reply later than that is a lost dictation: the service's
// upstream calls must fit inside that time, and a stalled cleanup or translation must give
// way to the text as it stands while the desktop still listens.
#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/speech/stt_groq.h"
#include "service/transcription_service.h"
#include "support/fake_clock.h"

namespace quillet::service {
namespace {

using nlohmann::json;
using testing::FakeClock;

constexpr const char* STT_URL = "http://stt.test/audio/transcriptions";
constexpr const char* LLM_URL = "http://llm.test/chat/completions";
constexpr double HANGS = 1e6;

// An upstream whose calls take scripted times on the fake clock. A call given less time than
// it takes fails after its limit, as the real client does.
class TimedUpstream : public UpstreamTransport {
public:
    explicit TimedUpstream(FakeClock& clock) : clock_(clock) {}

    UpstreamReply post(UpstreamRequest request) override {
        urls.push_back(request.url);
        timeouts.push_back(request.timeout_seconds);
        deadlines.push_back(request.deadline_seconds);
        const double takes = takes_.empty() ? 0.5 : takes_.front();
        if (!takes_.empty()) takes_.pop_front();
        // A silent upstream (HANGS) trips the wait's time-out or the deadline, whichever comes
        // first; one that works steadily, however long, only the call's deadline.
        const double no_limit = std::numeric_limits<double>::infinity();
        const double deadline = request.deadline_seconds > 0 ? request.deadline_seconds : no_limit;
        const double limit =
            takes >= HANGS ? std::min(deadline, request.timeout_seconds) : deadline;
        if (takes > limit) {
            clock_.advance(limit);
            throw UpstreamUnreachable("No complete reply from the server in time");
        }
        clock_.advance(takes);
        if (request.url == STT_URL) return {200, R"({"text": "hello world", "language": "en"})"};
        return {200, json{{"choices", {{{"message", {{"content", "Hello, world."}}}}}}}.dump()};
    }

    void will_take(std::initializer_list<double> seconds) { takes_ = seconds; }

    std::vector<std::string> urls;
    std::vector<double> timeouts;
    std::vector<double> deadlines;

private:
    FakeClock& clock_;
    std::deque<double> takes_;
};

ServiceSettings settings() {
    ServiceSettings s;
    s.stt_url = STT_URL;
    s.llm_url = LLM_URL;
    s.upstream_timeout_seconds = 120;
    return s;
}

net::ServerRequest dictation(std::optional<std::string> duration, std::string target = "") {
    net::ServerRequest r;
    r.method = "POST";
    r.path = "/v1/transcribe";
    r.peer_address = "127.0.0.1";
    r.headers = {{"x-groq-key", "gsk_test"}, {"x-cleanup", "true"}, {"x-language", "en"}};
    if (duration) r.headers["x-audio-duration"] = *duration;
    if (!target.empty()) r.headers["x-target-language"] = target;
    r.files["audio"] = {"audio.ogg", "audio/ogg", std::string("OggS", 4) + std::string(500, 'x')};
    return r;
}

TEST(ReplyDeadline, UpstreamCallsFitInsideTheDesktopsWait) {
    struct Case {
        const char* name;
        std::optional<std::string> duration;
        std::string target;
        std::initializer_list<double> takes;  // recognition, cleanup, translation
        int status;
        std::string text;
        std::string cleanup_error;
        std::string translation_error;
        size_t calls;
    };
    const Case cases[] = {
        {"a stalled cleanup gives way to the raw text", "5.000", "", {1, HANGS}, 200,
         "hello world", "upstream_unreachable", "", 2},
        {"a slow recognition leaves no time to clean up: none is tried", "5.000", "", {37, 1},
         200, "hello world", "upstream_unreachable", "", 1},
        {"a stalled translation gives way to the cleaned text", "5.000", "de", {1, 30, HANGS},
         200, "Hello, world.", "", "upstream_unreachable", 3},
        {"a stalled recognition is answered before the desktop gives up", "5.000", "", {HANGS},
         502, "", "", "", 1},
        {"a long recording has time in proportion", "60.000", "", {1, 100}, 200,
         "Hello, world.", "", "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        TimedUpstream upstream(clock);
        upstream.will_take(c.takes);
        TranscriptionService service(settings(), upstream, clock);
        const double start = clock.monotonic();
        net::ServerResponse reply = service.transcribe(dictation(c.duration, c.target));
        const double took = clock.monotonic() - start;

        const double desktop_waits = transcribe_timeout_seconds(std::stod(*c.duration));
        EXPECT_LT(took, desktop_waits) << "the reply came after the desktop stopped waiting";
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(upstream.urls.size(), c.calls);
        if (c.status != 200) continue;
        json body = json::parse(reply.body);
        EXPECT_EQ(body["text"], c.text);
        EXPECT_EQ(body["raw"], "hello world");
        EXPECT_EQ(body.value("cleanup_error", ""), c.cleanup_error);
        EXPECT_EQ(body.value("translation_error", ""), c.translation_error);
    }
}

// Clients that say nothing of their recording keep each call's own time-out, and replays,
// whose text is kept in the history, keep it too.
TEST(ReplyDeadline, WithoutADurationEachCallHasTheConfiguredTimeOut) {
    FakeClock clock;
    TimedUpstream upstream(clock);
    upstream.will_take({1, 50});
    TranscriptionService service(settings(), upstream, clock);
    net::ServerResponse reply = service.transcribe(dictation(std::nullopt));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["text"], "Hello, world.");
    EXPECT_EQ(upstream.timeouts, (std::vector<double>{120, 120}));
    EXPECT_EQ(upstream.deadlines, (std::vector<double>{0, 0}));

    for (const char* odd : {"", "abc", "-3", "nan", "inf"}) {
        SCOPED_TRACE(odd);
        upstream.timeouts.clear();
        upstream.deadlines.clear();
        upstream.will_take({1, 1});
        ASSERT_EQ(service.transcribe(dictation(std::string(odd))).status, 200);
        EXPECT_EQ(upstream.timeouts, (std::vector<double>{120, 120}));
        EXPECT_EQ(upstream.deadlines, (std::vector<double>{0, 0}));
    }
}

// Each wait keeps the configured time-out, so a long recording's upload is never cut short
// by it; the deadline alone grows with the recording. A duration no recording reaches
// leaves the caller's wait in range instead of wrapping it round.
TEST(ReplyDeadline, TheDeadlineGrowsWithTheRecordingAndStaysInRange) {
    for (const char* duration : {"600", "1e10", "1e300"}) {
        SCOPED_TRACE(duration);
        FakeClock clock;
        TimedUpstream upstream(clock);
        upstream.will_take({150, 1});  // a long upload: more than the per-wait time-out
        TranscriptionService service(settings(), upstream, clock);
        net::ServerResponse reply = service.transcribe(dictation(std::string(duration)));
        ASSERT_EQ(reply.status, 200) << reply.body;
        ASSERT_EQ(upstream.deadlines.size(), 2u);
        EXPECT_GT(upstream.deadlines[0], 1000) << "the recording's length bounds the call";
        EXPECT_EQ(upstream.timeouts[0], 120);
    }
}

}  // namespace
}  // namespace quillet::service
