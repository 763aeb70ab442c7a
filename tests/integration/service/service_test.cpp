// The transcription service over loopback HTTP against a stand-in upstream that speaks the
// OpenAI-compatible wire formats: reply members, header decoding, translation, key
// handling and the mapping of every upstream failure.
#include "service/service_host.h"

#include <gtest/gtest.h>

#include "core/text/llm_providers.h"
#include <nlohmann/json.hpp>

#include "core/net/http_client.h"
#include "core/util/clock.h"
#include "fake_upstream.h"
#include "service/client_transport.h"
#include "service/service_prompts.h"
#include "support/log_capture.h"
#include "support/loopback_http.h"

// Requests are written with designated initialisers that name only what each case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillet::service {
namespace {

using nlohmann::json;
using quillet::testing::curl_call;
using quillet::testing::CurlPart;
using quillet::testing::CurlReply;
using quillet::testing::FakeUpstream;

// Encodes bytes as padded Base64, the form in which the service takes X-Custom-Prompt and X-Vocab,
// so that UTF-8 text can travel in a header. Every three bytes become four characters: "Formal"
// gives "Rm9ybWFs". Empty input gives an empty string.
std::string b64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size() because size() - 2 would wrap round to a huge unsigned number for
    // inputs shorter than two bytes.
    for (; i + 2 < in.size(); i += 3) {
        // The casts matter where char is signed: a byte such as 0xC3 would otherwise be
        // sign-extended, and v >> 18 would index far beyond the 64 characters of the table.
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    // One byte left over: its 8 bits are filled up with zeros to 12, giving two characters and two
    // padding signs, so "a" becomes "YQ==".
    if (i + 1 == in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        // Two bytes left over: 16 bits are filled up to 18, giving three characters and one
        // padding sign, so the bytes FF FE become "//4=".
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

// 3006 bytes; the length 6 keeps the NUL in the literal. The size matters to the malformed-request
// test, which sets a limit of 2000 bytes and expects this audio to exceed it.
const std::string AUDIO = std::string("OggS\0\x02", 6) + std::string(3000, '\x55');

// Fixture with a service on loopback and the fake provider behind it. A test calls start() first,
// since transcribe() and replay() need host_, then arranges upstream_ and compares the HTTP reply
// with what the provider recorded. As members are destroyed in reverse order, host_ goes before
// the transport and the upstream it was set up with.
class ServiceTest : public ::testing::Test {
protected:
    // Overwrites address, port and both upstream URLs in whatever settings it is given, so a test
    // that needs other URLs has to build its own host. A second call replaces the host, while
    // upstream_ keeps its records and behaviours.
    void start(ServiceSettings s = {}) {
        s.bind_address = "127.0.0.1";
        s.port = 0;
        s.stt_url = upstream_.stt_url();
        s.llm_url = upstream_.llm_url();
        host_ = std::make_unique<ServiceHost>(s, transport_, system_clock());
        host_->start();
    }

    // Adds no headers of its own: without an X-Groq-Key in the list the request carries no key,
    // which the key tests depend on.
    CurlReply transcribe(std::vector<std::string> headers, const std::string& audio = AUDIO) {
        return curl_call({.method = "POST",
                          .url = host_->base_url() + "/v1/transcribe",
                          .headers = std::move(headers),
                          .parts = {{"audio", audio, "audio.ogg", "audio/ogg"}}});
    }

    // Takes the body as a JSON value and serialises it, so it can't send malformed JSON; the test
    // for that calls curl_call directly.
    CurlReply replay(std::vector<std::string> headers, const json& body) {
        headers.push_back("Content-Type: application/json");
        return curl_call({.method = "POST",
                          .url = host_->base_url() + "/v1/replay",
                          .headers = std::move(headers),
                          .body = body.dump()});
    }

    FakeUpstream upstream_;
    net::HttpClient client_;
    ClientTransport transport_{client_};
    std::unique_ptr<ServiceHost> host_;
};

TEST_F(ServiceTest, TranscribeSendsEveryHeaderOnAndRepliesWithEveryMember) {
    start();
    const std::string prompt = "Schreib als höfliche E-Mail ✓";
    const std::string vocab = "Zahnärztin Müller, Ibuprofen";
    // The prompt and the vocabulary are encoded because both hold non-ASCII characters; the checks
    // below compare what arrives upstream with the plain strings.
    auto r = transcribe({"X-Device-ID: dev-1", "X-Language: en", "X-Cleanup: true",
                         "X-Platform: linux", "X-Audio-Duration: 4.250", "X-Groq-Key: gsk_user",
                         "X-Custom-Prompt: " + b64(prompt), "X-Vocab: " + b64(vocab)});
    ASSERT_EQ(r.status, 200) << r.body;
    json j = json::parse(r.body);
    EXPECT_EQ(j["text"], "Clean: hello world um");
    EXPECT_EQ(j["raw"], "hello world um");
    EXPECT_EQ(j["language"], "en");
    EXPECT_TRUE(j["latency_ms"].is_number_integer());
    EXPECT_GE(j["latency_ms"].get<int>(), 0);
    // Counted on the cleaned text: "Clean:", "hello", "world", "um".
    EXPECT_EQ(j["word_count"], 4);
    EXPECT_EQ(j["cleanup_applied"], true);
    // Members that don't apply are left out of the reply, not sent as null or empty, so the tests
    // check for absence.
    EXPECT_FALSE(j.contains("cleanup_error"));
    EXPECT_FALSE(j.contains("translated_to"));
    EXPECT_FALSE(j.contains("translated_from"));

    // transcriptions() returns a copy, a snapshot of the requests so far. Being a local non-const
    // copy, it also allows fields["..."], which inserts an empty string for a field that was not
    // sent.
    auto stt = upstream_.transcriptions();
    ASSERT_EQ(stt.size(), 1u);
    EXPECT_EQ(stt[0].fields["model"], "whisper-large-v3-turbo");
    EXPECT_EQ(stt[0].fields["language"], "en");
    EXPECT_EQ(stt[0].fields["prompt"], vocab);  // decoded, as UTF-8
    EXPECT_EQ(stt[0].fields["response_format"], "verbose_json");
    EXPECT_EQ(stt[0].filename, "audio.ogg");
    EXPECT_EQ(stt[0].content_type, "audio/ogg");
    EXPECT_EQ(stt[0].audio, AUDIO);
    EXPECT_EQ(stt[0].authorization, "Bearer gsk_user");

    auto chats = upstream_.chats();
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].system(), prompt);
    // The recognised text goes in the user message between tags, apart from the instructions in
    // the system message.
    EXPECT_EQ(chats[0].user(), "<transcription>\nhello world um\n</transcription>");
    EXPECT_EQ(chats[0].body["model"], "llama-3.3-70b-versatile");
    EXPECT_EQ(chats[0].authorization, "Bearer gsk_user");
}

TEST_F(ServiceTest, AutoLanguageNoCleanupAndTheBuiltInPrompt) {
    start();
    // The padding and the language name test two conversions: the text is trimmed, and "German" is
    // reported as "de".
    upstream_.answer_speech("  guten Tag  ", "German");
    auto plain = transcribe({"X-Language: auto", "X-Cleanup: false", "X-Groq-Key: k"});
    ASSERT_EQ(plain.status, 200) << plain.body;
    json j = json::parse(plain.body);
    EXPECT_EQ(j["text"], "guten Tag");
    EXPECT_EQ(j["raw"], "guten Tag");
    EXPECT_EQ(j["language"], "de");
    EXPECT_EQ(j["cleanup_applied"], false);
    // "auto" means that the language field is left out altogether, so the provider detects it.
    // count() tells a missing field from an empty one.
    EXPECT_EQ(upstream_.transcriptions()[0].fields.count("language"), 0u);
    EXPECT_EQ(upstream_.transcriptions()[0].fields.count("prompt"), 0u);
    EXPECT_TRUE(upstream_.chats().empty());

    // No X-Cleanup header here, yet a chat is made: cleanup is on unless the request turns it off.
    auto cleaned = transcribe({"X-Language: de", "X-Groq-Key: k"});
    ASSERT_EQ(cleaned.status, 200);
    // Records add up over the whole test; the count is one because the first request, with cleanup
    // off, made no chat.
    ASSERT_EQ(upstream_.chats().size(), 1u);
    EXPECT_EQ(upstream_.chats()[0].system(), quillet::CLEANUP_PROMPT);
}

TEST_F(ServiceTest, TranslatesAfterCleanupUnlessAlreadyInTheTarget) {
    start();
    auto r = transcribe({"X-Language: en", "X-Groq-Key: k", "X-Target-Language: de"});
    ASSERT_EQ(r.status, 200) << r.body;
    json j = json::parse(r.body);
    EXPECT_EQ(j["text"], "[de] Clean: hello world um");
    EXPECT_EQ(j["raw"], "hello world um");
    EXPECT_EQ(j["translated_to"], "de");
    EXPECT_EQ(j["translated_from"], "en");
    EXPECT_EQ(j["word_count"], 5);
    auto chats = upstream_.chats();
    // The order is fixed: cleanup first, then translation. The second chat's user text is the
    // cleaned sentence, which shows that the translation works on the result of the first.
    ASSERT_EQ(chats.size(), 2u);
    // The request names the target by its code, "de", but the prompt spells the language out.
    EXPECT_NE(chats[1].system().find("German"), std::string::npos);
    EXPECT_EQ(chats[1].user(), "<transcription>\nClean: hello world um\n</transcription>");

    // Source and target are both "en", so the translation is skipped, and the total rises from two
    // chats to three instead of four.
    auto same = transcribe({"X-Language: en", "X-Groq-Key: k", "X-Target-Language: en"});
    json s = json::parse(same.body);
    EXPECT_FALSE(s.contains("translated_to"));
    EXPECT_EQ(upstream_.chats().size(), 3u);  // cleanup only
}

TEST_F(ServiceTest, UpstreamFailuresMapToStatusesAndMessages) {
    // arrange installs the provider's behaviour; status and detail are what the service must then
    // reply. Statuses 429, 401 and 400 keep their number, while a 500 and a 200 that isn't JSON
    // both become 502, as the fault lies behind the service.
    struct Case {
        const char* name;
        std::function<void(FakeUpstream&)> arrange;
        long status;
        const char* detail;
    };
    const Case cases[] = {
        {"recognition 429",
         [](FakeUpstream& u) {
             u.on_speech([](const net::ServerRequest&) {
                 return FakeUpstream::api_error(429, "Rate limit reached", "rate_limit_exceeded");
             });
         },
         429, "rate_limited"},
        {"recognition 401",
         [](FakeUpstream& u) {
             u.on_speech([](const net::ServerRequest&) {
                 return FakeUpstream::api_error(401, "Invalid API Key", "invalid_api_key");
             });
         },
         401, "invalid_api_key"},
        {"recognition 500",
         [](FakeUpstream& u) {
             u.on_speech([](const net::ServerRequest&) {
                 return net::ServerResponse::text(500, "oops");
             });
         },
         502, "upstream_error"},
        {"recognition 400",
         [](FakeUpstream& u) {
             u.on_speech([](const net::ServerRequest&) {
                 return FakeUpstream::api_error(400, "could not process file", "bad_file");
             });
         },
         400, "upstream_rejected"},
        {"recognition not JSON",
         [](FakeUpstream& u) {
             u.on_speech([](const net::ServerRequest&) {
                 return net::ServerResponse::text(200, "<html>");
             });
         },
         502, "upstream_error"},
    };
    start();
    for (const Case& c : cases) {
        // Each case sets its own speech behaviour, replacing the one before, so the cases can
        // share one running service.
        c.arrange(upstream_);
        auto r = transcribe({"X-Groq-Key: gsk_user"});
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        // With exceptions turned off, a body that isn't JSON gives a discarded value. The ASSERT
        // on the next line then stops the test before that value is indexed.
        json j = json::parse(r.body, nullptr, false);
        ASSERT_TRUE(j.is_object()) << c.name;
        EXPECT_EQ(j["detail"], c.detail) << c.name;
        // A rejected key is something the user can put right, so its message has to mention the
        // API key in words as well as in the detail code.
        if (c.status == 401) {
            EXPECT_NE(j["message"].get<std::string>().find("API key"), std::string::npos);
        }
    }
}

// A key is one word of visible ASCII. One with a space, a line break or a comma (two key
// headers folded into one) is the user's typing, not the upstream's failure: it is refused
// as the key it is, and never sent on.
TEST_F(ServiceTest, AMalformedKeyIsRefusedAsAKeyAndNeverSentOn) {
    start();
    // In turn: a space, a carriage return, a comma, two separate key headers, and the two UTF-8
    // bytes of a non-ASCII letter.
    const std::vector<std::vector<std::string>> cases = {
        {"X-Groq-Key: gsk_one two"},
        {"X-Groq-Key: gsk_secret\rX"},
        {"X-Groq-Key: gsk_one,gsk_two"},
        {"X-Groq-Key: gsk_one", "X-Groq-Key: gsk_two"},
        {"X-Groq-Key: gsk_caf\xc3\xa9"},
    };
    for (const auto& headers : cases) {
        SCOPED_TRACE(headers.front());
        auto r = transcribe(headers);
        EXPECT_EQ(r.status, 401) << r.body;
        json j = json::parse(r.body, nullptr, false);
        ASSERT_TRUE(j.is_object()) << r.body;
        EXPECT_EQ(j["detail"], "invalid_api_key");
        // The message asks for the key again, unlike a request without a key, whose detail is
        // missing_api_key.
        EXPECT_NE(j["message"].get<std::string>().find("Enter it again"), std::string::npos);
    }
    // Has to stand before the valid request below, which does reach the provider and would leave a
    // record.
    EXPECT_TRUE(upstream_.transcriptions().empty());
    // Surrounding spaces are the user's copy and paste, not part of the key.
    EXPECT_EQ(transcribe({"X-Groq-Key:   gsk_user  "}).status, 200);
}

// Keys never reach the log, also when an upstream refusal other than a key rejection quotes
// the key back.
TEST_F(ServiceTest, AnUpstreamMessageQuotingTheKeyIsLoggedWithoutIt) {
    // Created before start(), so that lines logged while the service starts are captured too.
    testing::LogCapture logs;
    start();
    // A 400, not a 401: the provider's message is logged here, and the key has to be cut out of it
    // wherever it is quoted.
    upstream_.on_speech([](const net::ServerRequest&) {
        return FakeUpstream::api_error(400, "Bad request for key Bearer gsk_Secret123", "bad");
    });
    auto r = transcribe({"X-Groq-Key: gsk_Secret123"});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(logs.contains("Bad request for key Bearer [key]"));
    EXPECT_FALSE(logs.contains("gsk_Secret123"));
    // The reply to the client must not carry the key either.
    EXPECT_EQ(r.body.find("gsk_Secret123"), std::string::npos);

    // A key that the mark itself contains (a self-hosted upstream's placeholder "key") is
    // replaced once per mention, not again inside its own mark.
    upstream_.on_speech([](const net::ServerRequest&) {
        return FakeUpstream::api_error(400, "Invalid key or file", "bad");
    });
    // The whole key is "key", which also occurs in its mark "[key]". Replacing inside the mark
    // again would give "[[key]]" and miss the expected line.
    EXPECT_EQ(transcribe({"X-Groq-Key: key"}).status, 400);
    EXPECT_TRUE(logs.contains("(Invalid [key] or file)"));
}

TEST_F(ServiceTest, UnreachableUpstreamIs502) {
    ServiceSettings s;
    start(s);
    // Built by hand because start() would point both URLs back at the fake provider. Here they
    // name port 1 on loopback, where no provider is expected to listen, so the connection itself
    // fails.
    ServiceSettings dead = s;
    dead.bind_address = "127.0.0.1";
    dead.port = 0;
    dead.stt_url = "http://127.0.0.1:1/openai/v1/audio/transcriptions";
    dead.llm_url = "http://127.0.0.1:1/openai/v1/chat/completions";
    ServiceHost host(dead, transport_, system_clock());
    host.start();
    auto r = curl_call({.method = "POST",
                        .url = host.base_url() + "/v1/transcribe",
                        .headers = {"X-Groq-Key: k"},
                        .parts = {{"audio", AUDIO, "audio.ogg", "audio/ogg"}}});
    EXPECT_EQ(r.status, 502);
    // The detail differs from upstream_error, which stands for a provider that answered, but
    // badly.
    EXPECT_EQ(json::parse(r.body)["detail"], "upstream_unreachable");
}

TEST_F(ServiceTest, CleanupFailureReturnsTheRawText) {
    start();
    struct Case {
        int status;
        const char* error;
    };
    // Whatever the cleanup fails with, the dictation succeeds with 200 and the raw text, even when
    // the key is refused (401). Replay treats that last case differently and fails with 401.
    for (Case c : {Case{429, "rate_limited"}, Case{503, "upstream_error"},
                   Case{401, "invalid_api_key"}}) {
        // c is captured by value because the behaviour stays stored in upstream_ after this turn
        // of the loop has ended; a reference would be left dangling.
        upstream_.on_chat([c](const net::ServerRequest&) {
            return FakeUpstream::api_error(c.status, "no", "x");
        });
        auto r = transcribe({"X-Groq-Key: k", "X-Language: en"});
        ASSERT_EQ(r.status, 200) << r.body;
        json j = json::parse(r.body);
        EXPECT_EQ(j["text"], "hello world um") << c.status;
        EXPECT_EQ(j["cleanup_applied"], false);
        EXPECT_EQ(j["cleanup_error"], c.error);
    }
    // Refused for load while translating: the untranslated text, flagged the same way.
    upstream_.on_chat([](const net::ServerRequest& r) {
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        // Translation prompts are refused, and other chats get the default answer, so the cleanup
        // before it still works.
        if (nlohmann::json::parse(r.body)["messages"][0]["content"].get<std::string>().rfind(
                "You are a translation tool", 0) == 0) {
            return FakeUpstream::api_error(429, "slow down", "rate_limit_exceeded");
        }
        return quillet::testing::default_chat(r);
    });
    auto t = transcribe({"X-Groq-Key: k", "X-Language: en", "X-Target-Language: fr"});
    json j = json::parse(t.body);
    // The result of the last step that worked is kept: the cleaned text, untranslated. That is why
    // cleanup_applied is true although cleanup_error is set.
    EXPECT_EQ(j["text"], "Clean: hello world um");
    EXPECT_EQ(j["cleanup_applied"], true);
    EXPECT_EQ(j["cleanup_error"], "rate_limited");
    EXPECT_FALSE(j.contains("translated_to"));
}

TEST_F(ServiceTest, MalformedRequestsAre400AndReachNoUpstream) {
    ServiceSettings s;
    // Below the 3006 bytes of AUDIO, so the last case fails on size alone, with 413; the others
    // send at most three bytes and fail for their own reasons.
    s.max_audio_bytes = 2000;
    start(s);
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        std::string audio;
        long status;
    };
    // The Base64 cases fail at different stages. "%%%" is outside the alphabet; FF FE encodes to
    // the valid "//4=" but does not decode to UTF-8; in "QUJDR" the first four characters are
    // "ABC", and the single one left holds only 6 bits, too few for a byte.
    const Case cases[] = {
        {"prompt not Base64", {"X-Groq-Key: k", "X-Custom-Prompt: %%%"}, "abc", 400},
        {"prompt not UTF-8", {"X-Groq-Key: k", "X-Custom-Prompt: " + b64("\xff\xfe")}, "abc", 400},
        {"vocab truncated", {"X-Groq-Key: k", "X-Vocab: QUJDR"}, "abc", 400},
        {"language injection", {"X-Groq-Key: k", "X-Language: en\"; drop"}, "abc", 400},
        {"empty audio", {"X-Groq-Key: k"}, "", 400},
        {"audio over the limit", {"X-Groq-Key: k"}, AUDIO, 413},
    };
    for (const Case& c : cases) {
        auto r = transcribe(c.headers, c.audio);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        // contains() is false for a value that is not an object, so a body that isn't JSON fails
        // this check instead of throwing.
        EXPECT_TRUE(json::parse(r.body, nullptr, false).contains("detail")) << c.name;
    }
    // A well-formed upload whose part is named "sound": the service looks for a part called
    // "audio", and a file under another name does not count.
    auto no_audio = curl_call({.method = "POST",
                               .url = host_->base_url() + "/v1/transcribe",
                               .headers = {"X-Groq-Key: k"},
                               .parts = {{"sound", "abc", "a.ogg", "audio/ogg"}}});
    EXPECT_EQ(no_audio.status, 400);
    // Checked once at the end, for the table and the misnamed part together: each request was
    // refused before recognition.
    EXPECT_TRUE(upstream_.transcriptions().empty());
}

TEST_F(ServiceTest, KeysAudioAndTextNeverReachTheLog) {
    quillet::testing::LogCapture logs;
    ServiceSettings s;
    s.shared_key = "shared-secret-123";
    start(s);
    // The provider's refusal quotes a masked key, "gsk_us***ser". The search for "gsk_us" below
    // therefore catches this fragment as well as the full key.
    upstream_.on_chat([](const net::ServerRequest&) {
        return FakeUpstream::api_error(401, "Incorrect API key provided: gsk_us***ser",
                                       "invalid_api_key");
    });
    // The replies are not looked at; the three requests only give the service reasons to log: a
    // refused cleanup with the user's key, the same for replay, and one on the shared key.
    transcribe({"X-Groq-Key: gsk_user_secret", "X-Custom-Prompt: " + b64("secret prompt")});
    replay({"X-Groq-Key: gsk_user_secret"}, {{"raw_text", "patient details here"}});
    transcribe({});  // the shared key
    std::string all = logs.all();
    // Without this check an empty capture would pass every search below and prove nothing.
    EXPECT_FALSE(all.empty());
    for (const char* secret : {"gsk_user_secret", "gsk_us", "shared-secret-123", "hello world",
                               "patient details", "secret prompt", "OggS"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
    }
}

TEST_F(ServiceTest, KeyChoiceAndTheSharedKeyLimit) {
    {
        start();  // no shared key configured
        // Blanks alone count as no key. With no shared key to fall back on, the answer is
        // missing_api_key, not invalid_api_key.
        auto r = transcribe({"X-Groq-Key:    "});
        EXPECT_EQ(r.status, 401);
        json j = json::parse(r.body);
        EXPECT_EQ(j["detail"], "missing_api_key");
        EXPECT_NE(j["message"].get<std::string>().find("API key"), std::string::npos);
        EXPECT_TRUE(upstream_.transcriptions().empty());
    }
    ServiceSettings s;
    s.shared_key = "shared-secret";
    s.shared_key_requests_per_minute = 2;
    // Replaces the first host with one that has a shared key. upstream_ carries on, but it holds
    // no records yet, as just checked, so the indexes below start from here.
    start(s);
    // The limit of two per minute is counted per device: "a" uses up its two and gets 429 on the
    // third, while "b" still has its own allowance.
    EXPECT_EQ(transcribe({"X-Device-ID: a"}).status, 200);
    EXPECT_EQ(transcribe({"X-Device-ID: a"}).status, 200);
    auto third = transcribe({"X-Device-ID: a"});
    EXPECT_EQ(third.status, 429);
    EXPECT_EQ(json::parse(third.body)["detail"], "rate_limited");
    EXPECT_EQ(transcribe({"X-Device-ID: b"}).status, 200);
    EXPECT_EQ(transcribe({"X-Device-ID: a", "X-Groq-Key: own"}).status, 200);  // own key: no limit
    auto seen = upstream_.transcriptions();
    // Six requests were sent to this file's hosts and four got through: "a" twice, "b", and "a"
    // with its own key. The refused ones never reached the provider, so index 3 is the request
    // with the user's key.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].authorization, "Bearer shared-secret");
    EXPECT_EQ(seen[3].authorization, "Bearer own");

    // A rejected shared key says so, so the user knows their own key would help.
    upstream_.on_speech([](const net::ServerRequest&) {
        return FakeUpstream::api_error(401, "Invalid API Key", "invalid_api_key");
    });
    // A device not used before, so that its request passes the limit and really meets the
    // provider's 401.
    auto rejected = transcribe({"X-Device-ID: c"});
    EXPECT_EQ(rejected.status, 401);
    EXPECT_NE(json::parse(rejected.body)["message"].get<std::string>().find("shared"),
              std::string::npos);
}

TEST_F(ServiceTest, ReplayCleansAndTranslatesWithoutRecognition) {
    start();
    // No audio means no detected language, so source_language in the body supplies what comes back
    // as translated_from.
    auto r = replay({"X-Groq-Key: k", "X-Cleanup: true", "X-Target-Language: fr",
                     "X-Custom-Prompt: " + b64("Formal")},
                    {{"raw_text", "so um yes"}, {"source_language", "en"}});
    ASSERT_EQ(r.status, 200) << r.body;
    json j = json::parse(r.body);
    EXPECT_EQ(j["text"], "[fr] Clean: so um yes");
    EXPECT_EQ(j["cleanup_applied"], true);
    EXPECT_EQ(j["translated_to"], "fr");
    EXPECT_EQ(j["translated_from"], "en");
    // "[fr]", "Clean:", "so", "um", "yes": the final text is counted here too.
    EXPECT_EQ(j["word_count"], 5);
    EXPECT_TRUE(upstream_.transcriptions().empty());
    EXPECT_EQ(upstream_.chats()[0].system(), "Formal");

    // Nothing to do: no key needed, nothing sent upstream.
    auto plain = replay({"X-Cleanup: false"}, {{"raw_text", "as is"}});
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(json::parse(plain.body)["text"], "as is");
    EXPECT_EQ(json::parse(plain.body)["cleanup_applied"], false);
    // Still the two chats of the first request, cleanup and translation; the plain one added none.
    EXPECT_EQ(upstream_.chats().size(), 2u);

    upstream_.on_chat([](const net::ServerRequest&) {
        return FakeUpstream::api_error(429, "busy", "rate_limit_exceeded");
    });
    // An overloaded provider doesn't fail a replay: the text that was sent in comes back with
    // status 200 and the reason.
    auto busy = replay({"X-Groq-Key: k"}, {{"raw_text", "so um yes"}});
    ASSERT_EQ(busy.status, 200);
    EXPECT_EQ(json::parse(busy.body)["text"], "so um yes");
    EXPECT_EQ(json::parse(busy.body)["cleanup_error"], "rate_limited");

    upstream_.on_chat([](const net::ServerRequest&) {
        return FakeUpstream::api_error(401, "Invalid API Key", "invalid_api_key");
    });
    // A refused key does fail a replay, where transcribe would return the raw text with 200. The
    // client already has this text, so only the error tells it something new.
    auto rejected = replay({"X-Groq-Key: bad"}, {{"raw_text", "so um yes"}});
    EXPECT_EQ(rejected.status, 401);
    EXPECT_NE(json::parse(rejected.body)["message"].get<std::string>().find("API key"),
              std::string::npos);

    // Three ways to be wrong: not JSON at all, JSON that is not an object, and an object whose
    // raw_text is not a string. All must give 400.
    for (const std::string& body : {std::string("not json"), std::string("[1]"),
                                    std::string("{\"raw_text\": 5}")}) {
        auto bad = curl_call({.method = "POST",
                              .url = host_->base_url() + "/v1/replay",
                              .headers = {"X-Groq-Key: k"},
                              .body = body});
        EXPECT_EQ(bad.status, 400) << body;
    }
}

TEST_F(ServiceTest, HealthReportsVersionsAndModels) {
    // Two values are set and must come back as given; stt_model is left alone, so the reply shows
    // the default, the same model the first test sees sent upstream.
    ServiceSettings s;
    s.latest_client_version = "2.1.0";
    s.llm_model = "llama-3.1-8b-instant";
    start(s);
    auto r = curl_call({.url = host_->base_url() + "/health?platform=mac"});
    ASSERT_EQ(r.status, 200);
    json j = json::parse(r.body);
    EXPECT_EQ(j["version"], QUILLET_VERSION);
    EXPECT_EQ(j["latest_client_version"], "2.1.0");
    EXPECT_EQ(j["stt_model"], "whisper-large-v3-turbo");
    EXPECT_EQ(j["llm_model"], "llama-3.1-8b-instant");
}

}  // namespace
}  // namespace quillet::service
