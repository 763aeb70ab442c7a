// The provider adapters against a loopback server that speaks the three wire shapes.
#include "core/text/llm_providers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"
#include "support/loopback_server.h"

namespace quillet {
namespace {

using quillet::testing::LogCapture;
using quillet::testing::LoopbackServer;
using quillet::testing::ScriptedReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The outer spaces, the line break and the quotes are there to show that the transcript is escaped
// for JSON but otherwise sent untrimmed.
const std::string TRANSCRIPT = "  um so [PERSON_1] said \"hi\"\n ";
// This is the JSON-escaped form, ready to be spliced into an expected body: each double backslash
// in the source is one backslash on the wire. The wrapper adds a line break on both sides, so the
// transcript's own final break and space stand before the added one.
const std::string WRAPPED =
    "<transcription>\\n  um so [PERSON_1] said \\\"hi\\\"\\n \\n</transcription>";

std::string openai_reply(const std::string& content) {
    // Calling dump() on the content supplies the surrounding quotes and the escapes, so callers
    // can pass text with line breaks or quotes. The closing brackets end the message, the choice,
    // the list and the reply.
    return R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":)" +
           nlohmann::json(content).dump() + "}}]}";
}

class LlmProvidersTest : public ::testing::Test {
  protected:
    // Members are initialised in the order of their declaration, not of this list. The server has
    // to be declared before providers, because its address goes into the endpoints, and so does
    // http, which providers is built on.
    LlmProvidersTest() : providers(http, endpoints_for(server)) {}

    static ProviderEndpoints endpoints_for(const LoopbackServer& s) {
        ProviderEndpoints e;
        // The bases differ on purpose: OpenAI and Groq include the version segment, while the
        // other two adapters have to add theirs. A path seen by the server therefore shows which
        // part came from the base and which from the adapter.
        e.openai = s.base_url() + "/v1";
        e.groq = s.base_url() + "/openai/v1";
        e.anthropic = s.base_url();
        e.google = s.base_url();
        return e;
    }

    // Header names in the order sent, lower-cased, without libcurl's own.
    std::vector<std::string> sent_headers() {
        std::vector<std::string> out;
        for (const auto& n : server.last_request().header_names()) {
            // Only these four names are dropped. An unexpected header such as Expect stays in the
            // list and fails the exact comparisons in the tests.
            if (n != "host" && n != "user-agent" && n != "accept" && n != "content-length") {
                out.push_back(n);
            }
        }
        return out;
    }

    LoopbackServer server;
    net::HttpClient http;
    LlmProviders providers;
};

TEST_F(LlmProvidersTest, OpenAiShapeByteForByte) {
    server.queue_reply(ScriptedReply::with(200, openai_reply("  So [PERSON_1] said hi.  ")));
    // Key, model and system prompt carry stray whitespace that must be gone on the wire, whereas
    // the transcript keeps its own.
    std::string out = providers.clean_text(TRANSCRIPT, "openai", {" sk-key ", " gpt-4o-mini ", ""},
                                           " Be brief.\n");
    EXPECT_EQ(out, "So [PERSON_1] said hi.");
    auto req = server.last_request();
    EXPECT_EQ(req.path, "/v1/chat/completions");
    EXPECT_THAT(sent_headers(), ElementsAre("content-type", "authorization"));
    EXPECT_EQ(req.header("Authorization"), "Bearer sk-key");
    // Comparing text rather than parsed JSON also fixes the member order and the way 0.1 is
    // written.
    EXPECT_EQ(req.body,
              R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"Be brief."},)"
              R"({"role":"user","content":")" +
                  WRAPPED + R"("}],"temperature":0.1,"max_tokens":4096})");
}

TEST_F(LlmProvidersTest, GroqAndCustomUseTheOpenAiShapeAtTheirBases) {
    server.set_default_reply(ScriptedReply::with(200, openai_reply("ok")));
    // Groq's base already ends in /openai/v1, so the adapter appends only /chat/completions.
    providers.clean_text("t", "groq", {"gsk_1", "llama-3.3-70b-versatile", ""});
    EXPECT_EQ(server.last_request().path, "/openai/v1/chat/completions");

    // Trailing slashes after /v1 never double the slash; an empty key sends no Authorization.
    providers.clean_text("t", "custom", {"", "local-model", "  " + server.base_url() + "/v1/// "});
    auto req = server.last_request();
    // The custom base comes from the third config field. Its outer spaces go first and then the
    // three slashes, which leaves a base ending in /v1.
    EXPECT_EQ(req.path, "/v1/chat/completions");
    // This checks that the header is absent, not merely empty; the Anthropic adapter, by contrast,
    // sends its key header even without a key.
    EXPECT_FALSE(req.header("Authorization"));
    EXPECT_THAT(sent_headers(), ElementsAre("content-type"));
}

TEST_F(LlmProvidersTest, AnthropicShapeByteForByte) {
    // The two text blocks are joined without a separator and the result is trimmed: " First." and
    // " Second. " become "First. Second.". The tool_use block has no text and is skipped.
    server.queue_reply(ScriptedReply::with(
        200, R"({"content":[{"type":"text","text":" First."},{"type":"tool_use"},)"
             R"({"type":"text","text":" Second. "}]})"));
    std::string out = providers.clean_text(TRANSCRIPT, "anthropic", {"", "claude-haiku-4-5", ""});
    EXPECT_EQ(out, "First. Second.");
    auto req = server.last_request();
    EXPECT_EQ(req.path, "/v1/messages");
    EXPECT_THAT(sent_headers(), ElementsAre("x-api-key", "anthropic-version", "content-type"));
    EXPECT_EQ(req.header("x-api-key"), "");  // sent even when empty
    EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
    // No prompt was passed, so the default one is expected. It goes through dump() because the
    // body holds it in escaped form, and the result already includes its quotes.
    std::string prompt = nlohmann::json(CLEANUP_PROMPT).dump();
    EXPECT_EQ(req.body, R"({"model":"claude-haiku-4-5","max_tokens":4096,"system":)" + prompt +
                            R"(,"messages":[{"role":"user","content":")" + WRAPPED +
                            R"("}],"temperature":0.1})");
}

TEST_F(LlmProvidersTest, GoogleShapeByteForByte) {
    // Text is collected across candidates and parts: A and B come from the first, nothing from the
    // empty content or the candidate without content, and "C " from the last. Trimming the joined
    // "ABC " gives "ABC".
    server.queue_reply(ScriptedReply::with(
        200, R"({"candidates":[{"content":{"parts":[{"text":"A"},{"text":"B"}]}},)"
             R"({"content":{}},{"finishReason":"STOP"},{"content":{"parts":[{"text":"C "}]}}]})"));
    std::string out = providers.clean_text("x", "google", {"AIzaKEY", "gemini-2.5-flash", ""}, "P");
    EXPECT_EQ(out, "ABC");
    auto req = server.last_request();
    // The model is part of the path here and does not appear in the body, unlike in the other two
    // shapes.
    EXPECT_EQ(req.path, "/v1beta/models/gemini-2.5-flash:generateContent");
    EXPECT_THAT(sent_headers(), ElementsAre("content-type", "x-goog-api-key"));
    EXPECT_EQ(req.header("x-goog-api-key"), "AIzaKEY");
    // In these raw strings \n is a backslash and an n, which is the JSON escape and not a real
    // line break.
    EXPECT_EQ(req.body,
              R"({"system_instruction":{"parts":[{"text":"P"}]},"contents":[{"role":"user",)"
              R"("parts":[{"text":"<transcription>\nx\n</transcription>"}]}],)"
              R"("generationConfig":{"temperature":0.1,"maxOutputTokens":4096}})");
}

TEST_F(LlmProvidersTest, EmptyReplyTextReturnsTheInputUnchanged) {
    struct Case {
        const char* provider;
        std::string reply;
    };
    // Null content counts as empty text for OpenAI, and so does a missing list for Anthropic and
    // Google. Compare the next test, where an OpenAI message with no content member at all is an
    // error.
    const Case cases[] = {
        {"openai", openai_reply("   \n ")},
        {"openai", R"({"choices":[{"message":{"content":null}}]})"},
        {"anthropic", R"({"content":[]})"},
        {"anthropic", R"({"id":"no content at all"})"},
        {"google", R"({"candidates":[]})"},
        {"google", R"({"promptFeedback":{"blockReason":"SAFETY"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        server.queue_reply(ScriptedReply::with(200, c.reply));
        // The input has to come back with its outer whitespace, so the fallback returns the
        // original and not a trimmed copy.
        EXPECT_EQ(providers.clean_text(TRANSCRIPT, c.provider, {"k", "m", ""}), TRANSCRIPT);
    }
}

TEST_F(LlmProvidersTest, UnexpectedShapesCarryTheFirst500Characters) {
    // The page has 6 + 600 + 7 = 613 characters, so the error keeps the opening tag and 494 of the
    // x's.
    const std::string long_page = "<html>" + std::string(600, 'x') + "</html>";
    struct Case {
        const char* provider;
        std::string reply;
    };
    // OpenAI replies fail at each missing level, from choices down to content. For Anthropic and
    // Google the case is a page that is not JSON.
    const Case cases[] = {
        {"openai", R"({"error":null})"},
        {"openai", R"({"choices":[]})"},
        {"openai", R"({"choices":[{"text":"old completions shape"}]})"},
        {"openai", R"({"choices":[{"message":{"role":"assistant"}}]})"},
        {"openai", long_page},
        {"anthropic", long_page},
        {"google", long_page},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        server.queue_reply(ScriptedReply::with(200, c.reply, "text/plain"));
        try {
            providers.clean_text("t", c.provider, {"k", "m", ""});
            ADD_FAILURE() << "no error";
        } catch (const ProviderError& e) {
            EXPECT_THAT(e.what(), StartsWith("Unexpected response shape: "));
            EXPECT_EQ(e.provider(), c.provider);
            // The HTTP exchange itself succeeded with 200, so the error carries no status; a
            // status is reserved for HTTP failures.
            EXPECT_FALSE(e.status_code());
            // For replies shorter than 500 characters substr returns the whole text, so one check
            // serves both lengths.
            EXPECT_EQ(e.body(), c.reply.substr(0, 500));
        }
    }
}

TEST_F(LlmProvidersTest, HttpErrorsCarryStatusAndWholeBody) {
    // The padding takes the body past 500 characters. An HTTP error must keep all of it, trailing
    // spaces included, while the shape errors above are cut.
    const std::string body =
        R"({"error":{"message":"Incorrect API key provided"}})" + std::string(700, ' ');
    for (const char* provider : {"openai", "groq", "anthropic", "google"}) {
        SCOPED_TRACE(provider);
        server.queue_reply(ScriptedReply::with(401, body));
        try {
            providers.clean_text("t", provider, {"", "m", ""});
            ADD_FAILURE() << "no error";
        } catch (const ProviderError& e) {
            EXPECT_EQ(std::string(e.what()), std::string(provider) + " returned HTTP 401");
            EXPECT_EQ(e.status_code(), 401);
            EXPECT_EQ(e.body(), body);
        }
    }
    // Index 0 is the openai call because it comes first in the loop; reordering the list would
    // make this look at another provider.
    EXPECT_FALSE(server.requests()[0].header("Authorization"));
}

TEST_F(LlmProvidersTest, NetworkFailuresAndRefusalsBeforeTraffic) {
    ProviderEndpoints dead;
    dead.openai = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/v1";
    // The fixture's HTTP client is shared, but the endpoints point to a port where nothing
    // listens, so the connect is refused.
    LlmProviders unreachable(http, dead);
    try {
        unreachable.clean_text("t", "openai", {"k", "m", ""});
        ADD_FAILURE() << "no error";
    } catch (const ProviderError& e) {
        EXPECT_THAT(e.what(), StartsWith("Network error: "));
        // Something has to follow the prefix, so the underlying reason is passed on to the user.
        EXPECT_GT(std::string(e.what()).size(), std::string("Network error: ").size());
        EXPECT_FALSE(e.status_code());
        EXPECT_EQ(e.body(), "");
    }

    struct Case {
        const char* provider;
        ProviderConfig config;
        const char* message;
    };
    // The base "  / " shrinks to nothing once spaces and trailing slashes are removed, so it is
    // treated like an empty one.
    const Case cases[] = {
        {"custom", {"k", "m", "  / "}, "Custom endpoint URL not set"},
        {"custom", {"k", "m", ""}, "Custom endpoint URL not set"},
        {"mistral", {"k", "m", ""}, "Unknown provider: mistral"},
    };
    for (const auto& c : cases) {
        try {
            providers.clean_text("t", c.provider, c.config);
            ADD_FAILURE() << "no error";
        } catch (const ProviderError& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.provider(), c.provider);
        }
    }
    // This counts connections, not requests, so it also catches a refusal that comes only after
    // connecting.
    EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(LlmProvidersTest, TranscriptIsNeverLogged) {
    LogCapture logs;
    server.set_default_reply(ScriptedReply::with(200, openai_reply("ok")));
    // The text is 42 characters long, which is where the "42 chars" expected in the log below
    // comes from: the length may be logged, the content may not.
    const std::string secret = "Patient Zebediah Quartermaine 0412 555 019";
    for (const char* provider : {"openai", "groq", "anthropic", "google", "custom"}) {
        ProviderConfig cfg{"k", "model-x", server.base_url() + "/v1"};
        try {
            // All providers get a reply in the OpenAI shape. Anthropic and Google find no text in
            // it and fall back to the input, so that path is covered for leaks too. A
            // ProviderError is ignored because only the log matters here.
            providers.clean_text(secret, provider, cfg);
        } catch (const ProviderError&) {
        }
    }
    EXPECT_EQ(logs.all().find("Zebediah"), std::string::npos) << logs.all();
    // Without these two checks an empty capture would pass the search above and prove nothing.
    EXPECT_THAT(logs.all(), HasSubstr("model-x"));
    EXPECT_THAT(logs.all(), HasSubstr("42 chars"));
}

TEST_F(LlmProvidersTest, ProbeConnection) {
    server.queue_reply(ScriptedReply::with(200, openai_reply("OK")));
    // The probe goes through the normal request shape with "hi" as the transcript and its own
    // system prompt, so it exercises the same key, model and endpoint as real use.
    auto [ok, detail] = providers.probe_connection("openai", {"k", "m", ""});
    EXPECT_TRUE(ok);
    EXPECT_EQ(detail, "Connected. Response: OK");
    auto req = server.last_request();
    EXPECT_THAT(req.body, HasSubstr(R"("content":"Respond with exactly: OK")"));
    EXPECT_THAT(req.body, HasSubstr(R"("content":"<transcription>\nhi\n</transcription>")"));

    server.queue_reply(ScriptedReply::with(200, openai_reply(std::string(100, 'y'))));
    // Of the 100 characters in the reply only the first 80 are shown.
    EXPECT_EQ(providers.probe_connection("openai", {"k", "m", ""}).second,
              "Connected. Response: " + std::string(80, 'y'));

    const std::string page = "<!DOCTYPE html><html><body>" + std::string(400, 'E') + "</body>";
    server.queue_reply(ScriptedReply::with(500, page, "text/html"));
    auto failed = providers.probe_connection("groq", {"k", "m", ""});
    EXPECT_FALSE(failed.first);
    // The page opens with 27 characters of tags, so the 200 shown are those and 173 of the E's.
    // The failure is returned as a pair and not thrown.
    EXPECT_EQ(failed.second, "HTTP 500: " + page.substr(0, 200));

    // Without an HTTP status the provider's message is passed on as it is, with no prefix.
    auto no_url = providers.probe_connection("custom", {"k", "m", ""});
    EXPECT_EQ(no_url, std::make_pair(false, std::string("Custom endpoint URL not set")));
}

TEST(LlmProvidersTls, OpenAiCompatibleOverTls) {
    LoopbackServer server({.tls = true});
    net::HttpClientOptions options;
    options.ca_pem = server.ca_pem();
    net::HttpClient http(options);
    // No endpoints are given, so the server is reached only through the URL in the custom config.
    LlmProviders providers(http);
    server.set_default_reply(ScriptedReply::with(200, openai_reply("Clean.")));
    ProviderConfig cfg{"k", "m", server.base_url() + "/v1/"};
    EXPECT_EQ(providers.clean_text("dirty", "custom", cfg), "Clean.");
    EXPECT_EQ(providers.clean_text("dirty", "custom", cfg), "Clean.");
    // Two calls over one connection show that the adapter keeps using the HTTP client's open
    // connection instead of starting a new handshake.
    EXPECT_EQ(server.connection_count(), 1u);

    // Without trusting the certificate the failure is a network error.
    net::HttpClient strict;
    // A separate client is needed: the first one trusts the certificate and may still hold an
    // open, verified connection to this server.
    LlmProviders untrusting(strict);
    try {
        untrusting.clean_text("dirty", "custom", cfg);
        ADD_FAILURE() << "no error";
    } catch (const ProviderError& e) {
        EXPECT_THAT(e.what(), StartsWith("Network error: "));
    }
}

}  // namespace
}  // namespace quillet
