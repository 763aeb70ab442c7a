// The transcription client against a loopback server speaking /v1/transcribe and /v1/replay.
#include "core/speech/stt_groq.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/loopback_server.h"

namespace quillet {
namespace {

using quillet::testing::LogCapture;
using quillet::testing::LoopbackServer;
using quillet::testing::RecordedRequest;
using quillet::testing::ScriptedReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The request's headers that the client chooses (X-*, and Content-Type for replay).
HeaderPairs chosen_headers(const RecordedRequest& r, bool with_content_type = false) {
    HeaderPairs out;
    for (const auto& [k, v] : r.headers) {
        std::string lower = k;
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.rfind("x-", 0) == 0 || (with_content_type && lower == "content-type")) {
            out.emplace_back(k, v);
        }
    }
    return out;
}

class SttGroqTest : public ::testing::Test {
  protected:
    SttGroqTest()
        : client(
              http, "dev-1234", [this](const Config&) { return vocabulary; }, OsKind::Linux) {
        config.set("proxy_url", server.base_url());
    }

    LoopbackServer server;
    net::HttpClient http;
    std::string vocabulary;
    SttGroq client;
    Config config;
};

TEST_F(SttGroqTest, TranscribeSendsEveryHeaderInOrderWhenAllApply) {
    config.set("language", "de");
    config.set("groq_api_key", "  gsk_abc \t");
    config.set("output_language", "en");
    vocabulary = "Vicryl, AH Plus.";
    client.transcribe("OGGDATA", config, "Zähne prüfen — bitte", true, "ogg", 12.3456);
    auto req = server.last_request();
    EXPECT_EQ(req.path, "/v1/transcribe");
    EXPECT_THAT(
        chosen_headers(req),
        ElementsAre(std::pair{"X-Device-ID", "dev-1234"}, std::pair{"X-Language", "de"},
                    std::pair{"X-Cleanup", "true"}, std::pair{"X-Platform", "linux"},
                    std::pair{"X-Audio-Duration", "12.346"}, std::pair{"X-Groq-Key", "gsk_abc"},
                    std::pair{"X-Target-Language", "en"},
                    std::pair{"X-Custom-Prompt", "WsOkaG5lIHByw7xmZW4g4oCUIGJpdHRl"},
                    std::pair{"X-Vocab", "VmljcnlsLCBBSCBQbHVzLg=="}));
    EXPECT_THAT(req.body, HasSubstr("name=\"audio\"; filename=\"audio.ogg\"\r\n"
                                    "Content-Type: audio/ogg\r\n\r\nOGGDATA\r\n"));
}

TEST_F(SttGroqTest, TranscribeLeavesOutOptionalHeaders) {
    config.set("groq_api_key", "   ");
    for (const char* off : {"off", ""}) {
        config.set("output_language", off);
        client.transcribe("RIFF", config, "", false, "wav", 0.0);
        auto req = server.last_request();
        EXPECT_THAT(chosen_headers(req),
                    ElementsAre(std::pair{"X-Device-ID", "dev-1234"}, std::pair{"X-Language", "en"},
                                std::pair{"X-Cleanup", "false"}, std::pair{"X-Platform", "linux"}));
        EXPECT_THAT(req.body, HasSubstr("filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n"));
    }
}

TEST_F(SttGroqTest, TrailingSlashesYieldExactlyOneSlashBeforeThePath) {
    for (const char* tail : {"", "/", "//"}) {
        config.set("proxy_url", server.base_url() + tail);
        client.transcribe("x", config);
        EXPECT_EQ(server.last_request().path, "/v1/transcribe") << tail;
        client.replay("raw", config);
        EXPECT_EQ(server.last_request().path, "/v1/replay") << tail;
    }
}

// The setting is trimmed as the start-up decision trims it: a URL pasted with a space
// around it still reaches the service.
TEST_F(SttGroqTest, WhiteSpaceAroundTheUrlIsIgnored) {
    for (const std::string& value :
         {" " + server.base_url(), server.base_url() + "  ", "\t" + server.base_url() + "/ \n"}) {
        SCOPED_TRACE(value);
        config.set("proxy_url", value);
        const size_t before = server.request_count();
        client.transcribe("x", config);
        EXPECT_EQ(server.last_request().path, "/v1/transcribe");
        client.replay("raw", config);
        EXPECT_EQ(server.last_request().path, "/v1/replay");
        EXPECT_EQ(server.request_count(), before + 2);
    }
}

TEST_F(SttGroqTest, ReplaySendsItsOwnHeadersAndBody) {
    config.set("language", "fr");
    config.set("groq_api_key", "gsk_k");
    config.set("output_language", "de");
    vocabulary = "ignored.";
    client.replay("bonjour « là »", config, "Use formal tone.", true);
    auto req = server.last_request();
    EXPECT_THAT(
        chosen_headers(req, true),
        ElementsAre(std::pair{"X-Device-ID", "dev-1234"}, std::pair{"X-Cleanup", "true"},
                    std::pair{"X-Platform", "linux"}, std::pair{"Content-Type", "application/json"},
                    std::pair{"X-Groq-Key", "gsk_k"}, std::pair{"X-Target-Language", "de"},
                    std::pair{"X-Custom-Prompt", "VXNlIGZvcm1hbCB0b25lLg=="}));
    EXPECT_EQ(req.body, R"({"raw_text":"bonjour « là »","source_language":"fr"})");

    config.set("output_language", "off");
    config.erase("language");
    client.replay("x", config, "", false);
    req = server.last_request();
    EXPECT_FALSE(req.header("X-Target-Language"));
    EXPECT_FALSE(req.header("X-Custom-Prompt"));
    EXPECT_EQ(req.body, R"({"raw_text":"x","source_language":"en"})");
}

TEST_F(SttGroqTest, ReplyIsReturnedWholeWithUnknownMembers) {
    const std::string reply =
        R"({"text":"Hello.","raw":"hello","language":"en","latency_ms":120,"word_count":1,)"
        R"("cleanup_applied":true,"future_member":{"nested":[1,2]},"model":"x"})";
    server.queue_reply(ScriptedReply::with(200, reply));
    auto result = client.transcribe("x", config);
    EXPECT_EQ(result.json().dump(), reply);
    EXPECT_EQ(result.text(), "Hello.");
    EXPECT_EQ(result.raw(), "hello");
    EXPECT_EQ(result.latency_ms(), 120);

    server.queue_reply(ScriptedReply::with(200, R"({"text":"A","extra":true})"));
    EXPECT_EQ(client.replay("a", config).json().dump(), R"({"text":"A","extra":true})");
}

TEST_F(SttGroqTest, AuthenticationMessagesDifferBetweenTheTwoCalls) {
    struct Case {
        const char* body;
        const char* transcribe_message;
        const char* replay_message;
    };
    const Case cases[] = {
        {R"({"message":"Invalid API key"})", "Authentication error: Invalid API key",
         "Invalid API key"},
        {R"({"error":"nope"})", "Authentication error: unknown", "Authentication error"},
        {"<html>401</html>", "Authentication error: unknown", "Authentication error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        server.queue_reply(ScriptedReply::with(401, c.body));
        try {
            client.transcribe("x", config);
            ADD_FAILURE() << "no error";
        } catch (const AuthenticationError& e) {
            EXPECT_STREQ(e.what(), c.transcribe_message);
        }
        server.queue_reply(ScriptedReply::with(401, c.body));
        try {
            client.replay("x", config);
            ADD_FAILURE() << "no error";
        } catch (const AuthenticationError& e) {
            EXPECT_STREQ(e.what(), c.replay_message);
        }
    }
}

TEST_F(SttGroqTest, ErrorStatusesAndBadRepliesHaveTheirKinds) {
    for (int status : {400, 403, 429, 500, 502, 503}) {
        SCOPED_TRACE(status);
        server.queue_reply(ScriptedReply::with(status, R"({"message":"x"})"));
        try {
            client.transcribe("x", config);
            ADD_FAILURE() << "no error";
        } catch (const net::HttpStatusError& e) {
            EXPECT_EQ(e.status(), status);
        }
        server.queue_reply(ScriptedReply::with(status, "busy", "text/plain"));
        try {
            client.replay("x", config);
            ADD_FAILURE() << "no error";
        } catch (const net::HttpStatusError& e) {
            EXPECT_EQ(e.status(), status);
        }
    }
    for (const char* body : {"<html>gateway</html>", "[1,2]", ""}) {
        SCOPED_TRACE(body);
        server.queue_reply(ScriptedReply::with(200, body, "text/html"));
        EXPECT_THROW(client.transcribe("x", config), net::ParseError);
        server.queue_reply(ScriptedReply::with(200, body, "text/html"));
        EXPECT_THROW(client.replay("x", config), net::ParseError);
    }
}

TEST_F(SttGroqTest, UnreachableServiceIsAConnectError) {
    config.set("proxy_url", "http://127.0.0.1:" + std::to_string(testing::unused_port()));
    EXPECT_THROW(client.transcribe("x", config), net::ConnectError);
    EXPECT_THROW(client.replay("x", config), net::ConnectError);
}

TEST_F(SttGroqTest, LogLines) {
    LogCapture logs;
    config.set("output_language", "de");
    server.queue_reply(ScriptedReply::with(
        200, R"({"text":"Hallo","translated_to":"de","word_count":5,"latency_ms":120})"));
    client.transcribe(std::string(42, 'a'), config, "", true, "ogg", 1.0);
    EXPECT_TRUE(logs.contains("[INFO] Sending 42 bytes to proxy (" + server.base_url() +
                              ") [translate \u2192 de, fmt=ogg]"));
    EXPECT_TRUE(logs.contains("[INFO] Translated: ? \u2192 de (5 words, 120ms)"));

    config.set("output_language", "off");
    server.queue_reply(ScriptedReply::with(
        200,
        R"({"text":"x","word_count":3,"cleanup_applied":false,"cleanup_error":"rate_limited"})"));
    client.transcribe("abc", config, "", true, "wav", 0);
    EXPECT_TRUE(
        logs.contains("[INFO] Sending 3 bytes to proxy (" + server.base_url() + ") [fmt=wav]"));
    EXPECT_TRUE(logs.contains("[INFO] Transcribed 3 bytes: 3 words, 0ms, cleanup_applied=false"));
    EXPECT_TRUE(logs.contains("[WARNING] Proxy cleanup error: rate_limited"));

    server.queue_reply(
        ScriptedReply::with(200, R"({"text":"one two three","cleanup_applied":true})"));
    client.replay("héllo", config, "p", true);
    EXPECT_TRUE(logs.contains(
        "[INFO] Replay: 5 chars \u2192 proxy (cleanup=true, target=none, custom_prompt=true)"));
    EXPECT_TRUE(logs.contains("[INFO] Replay result: 3 words out, cleanup_applied=true"));
}

// Settings URLs curl cannot use still reach the log before the call fails; there they must
// neither show a password nor break the line.
TEST_F(SttGroqTest, LoggedProxyHidesItsPasswordAndStaysOnOneLine) {
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string url, shown;
    };
    const Case cases[] = {
        {"http://alice:s3cr/etpass@127.0.0.1:" + port, "http://***@127.0.0.1:" + port},
        {"http://alice:s3cr#etpass@127.0.0.1:" + port, "http://***@127.0.0.1:" + port},
        {server.base_url() + "\r\nX-Injected: yes", server.base_url() + "\\r\\nX-Injected: yes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        LogCapture logs;
        config.set("proxy_url", c.url);
        EXPECT_THROW(client.transcribe("abc", config, "", true, "wav", 0), net::ConnectError);
        EXPECT_TRUE(logs.contains("[INFO] Sending 3 bytes to proxy (" + c.shown + ") [fmt=wav]"))
            << logs.all();
        for (const auto& line : logs.lines()) {
            EXPECT_EQ(line.find("etpass"), std::string::npos) << line;
            EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(SttGroqTls, TranscribeOverTlsReusesOneConnection) {
    LoopbackServer server({.tls = true});
    net::HttpClientOptions options;
    options.ca_pem = server.ca_pem();
    net::HttpClient http(options);
    SttGroq client(http, "d", nullptr, OsKind::MacOS);
    Config config;
    config.set("proxy_url", server.base_url() + "/");
    server.set_default_reply(ScriptedReply::with(200, R"({"text":"ok"})"));
    EXPECT_EQ(client.transcribe("x", config).text(), "ok");
    EXPECT_EQ(client.replay("x", config).text(), "ok");
    EXPECT_EQ(server.last_request().header("X-Platform"), "mac");
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST(SttGroqRules, PlatformDurationAndTimeout) {
    EXPECT_EQ(_get_platform(OsKind::Windows), "windows");
    EXPECT_EQ(_get_platform(OsKind::MacOS), "mac");
    EXPECT_EQ(_get_platform(OsKind::Linux), "linux");

    struct Case {
        double duration;
        const char* header;
        int timeout;
    };
    const Case cases[] = {
        {0.0, "", 30},         {-2.0, "", 30},          {0.4, "0.400", 30},
        {4.25, "4.250", 38},   {12.3456, "12.346", 54}, {100.0, "100.000", 230},
        {0.0004, "0.000", 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration);
        EXPECT_EQ(format_audio_duration(c.duration), c.header);
        EXPECT_EQ(transcribe_timeout_seconds(c.duration), c.timeout);
    }
}

}  // namespace
}  // namespace quillet
