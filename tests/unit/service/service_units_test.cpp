// The service's pure parts: settings sources, header decoding, prompt framing, the
// shared-key rate limit.
#include <gtest/gtest.h>

#include "core/text/llm_providers.h"

#include "service/rate_limiter.h"
#include "service/request_headers.h"
#include "service/service_prompts.h"
#include "service/service_settings.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace quillet::service {
namespace {

// The lambda holds its own copy of the map, so the lookup stays usable after the caller's
// temporary is gone. A name that is not in the map gives nullopt, which keeps an unset variable
// distinct from one set to an empty string.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(ServiceSettings, DefaultsThenFileThenEnvironment) {
    ServiceSettings d = load_service_settings(std::nullopt, env_of({}));
    EXPECT_EQ(d.port, 8742);
    EXPECT_EQ(d.stt_model, "whisper-large-v3-turbo");
    EXPECT_EQ(d.stt_url, "https://api.groq.com/openai/v1/audio/transcriptions");
    EXPECT_TRUE(d.shared_key.empty());

    testing::TempDir dir;
    dir.write("s.json", R"({"port": 9000, "llm_model": "m1", "shared_key": "k-file",
                            "max_audio_bytes": 1000, "bind_address": "0.0.0.0"})");
    // Each source has a part to itself: the port comes from the file alone, the rate of 5 from the
    // environment alone, and llm_model is in both, where m2 must beat m1.
    ServiceSettings s = load_service_settings(
        dir / "s.json", env_of({{"QUILLET_SERVICE_LLM_MODEL", "m2"},
                                {"QUILLET_SERVICE_SHARED_KEY_PER_MINUTE", "5"}}));
    EXPECT_EQ(s.port, 9000);
    EXPECT_EQ(s.llm_model, "m2");  // the environment wins
    EXPECT_EQ(s.shared_key, "k-file");
    EXPECT_EQ(s.max_audio_bytes, 1000u);
    EXPECT_EQ(s.shared_key_requests_per_minute, 5u);
    EXPECT_EQ(s.bind_address, "0.0.0.0");
}

TEST(ServiceSettings, BadValuesNameTheirSource) {
    testing::TempDir dir;
    struct Case {
        std::string file;
        std::map<std::string, std::string> env;
        std::string mentions;
    };
    // The match is case-sensitive, so the two environment rows ask for different things: 80a must
    // be reported under the variable's name, -1 under the lower-case setting name. A certificate
    // without a key must be reported by the setting that is absent.
    const Case cases[] = {
        {R"({"prot": 1})", {}, "prot"},
        {R"({"port": 70000})", {}, "port"},
        {R"({"port": "x"})", {}, "port"},
        {R"({"stt_model": 5})", {}, "stt_model"},
        {R"([1, 2])", {}, "JSON object"},
        {"{not json", {}, "JSON object"},
        {R"({"tls_cert_file": "c.pem"})", {}, "tls_key_file"},
        {"{}", {{"QUILLET_SERVICE_PORT", "80a"}}, "QUILLET_SERVICE_PORT"},
        {"{}", {{"QUILLET_SERVICE_MAX_AUDIO_BYTES", "-1"}}, "max_audio_bytes"},
    };
    for (const Case& c : cases) {
        dir.write("s.json", c.file);
        try {
            load_service_settings(dir / "s.json", env_of(c.env));
            ADD_FAILURE() << "accepted " << c.file;
        } catch (const ServiceConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
        }
    }
    // A path that was given but does not exist is an error; nullopt is the way to say there is no
    // file.
    EXPECT_THROW(load_service_settings(dir / "missing.json", env_of({})), ServiceConfigError);
}

TEST(RequestHeaders, Base64TextIsDecodedAsUtf8) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // Some refused rows are good Base64 with bad bytes inside: wK8= gives C0 AF, a two-byte form
    // of a slash, 7aCA gives ED A0 80, which is U+D800, and 4oI= gives E2 82, which lacks its
    // third byte. A lone Q carries six bits, too few for one byte.
    const Case cases[] = {
        {"aGVsbG8=", "hello"},
        {"aGVsbG8", "hello"},                       // padding may be left off
        {"w7xiZXI=", "\xC3\xBC" "ber"},             // "über"
        {"8J+Mjw==", "\xF0\x9F\x8C\x8F"},           // a four-byte character
        {"", ""},
        {"aGVs bG8=", std::nullopt},                // no spaces inside
        {"aGVsbG8-", std::nullopt},                 // URL-safe alphabet is not standard
        {"/w==", std::nullopt},                     // 0xFF is not UTF-8
        {"wK8=", std::nullopt},                     // overlong form
        {"7aCA", std::nullopt},                     // a UTF-16 surrogate
        {"4oI=", std::nullopt},                     // a cut-off character
        {"Q", std::nullopt},
    };
    for (const Case& c : cases) {
        if (c.out) {
            EXPECT_EQ(decode_base64_text(c.in, "X-Vocab"), *c.out) << c.in;
        } else {
            EXPECT_THROW(decode_base64_text(c.in, "X-Vocab"), BadRequest) << c.in;
        }
    }
}

TEST(RequestHeaders, LanguageCodesAndCleanupFlag) {
    // An absent header gives an empty string, which callers can tell from an explicit auto.
    // Present values are trimmed and lower-cased, so " EN " becomes en.
    EXPECT_EQ(language_header(std::nullopt, "X-Language"), "");
    EXPECT_EQ(language_header(" EN ", "X-Language"), "en");
    EXPECT_EQ(language_header("pt-BR", "X-Language"), "pt-br");
    EXPECT_EQ(language_header("auto", "X-Language"), "auto");
    for (const char* bad : {"e", "en_US", "en\"", "a very long language code"}) {
        EXPECT_THROW(language_header(std::string(bad), "X-Language"), BadRequest) << bad;
    }
    EXPECT_TRUE(cleanup_header(std::nullopt));
    EXPECT_TRUE(cleanup_header("true"));
    EXPECT_FALSE(cleanup_header("false"));
    EXPECT_FALSE(cleanup_header(" FALSE "));
    EXPECT_FALSE(cleanup_header("0"));
}

TEST(ServicePrompts, FramingAndLanguages) {
    EXPECT_EQ(wrap_transcript(" a\nb "), "<transcription>\n a\nb \n</transcription>");
    EXPECT_EQ(strip_wrapper("<transcription>\nHello.\n</transcription>"), "Hello.");
    EXPECT_EQ(strip_wrapper("  Hello.  "), "Hello.");
    EXPECT_EQ(strip_wrapper("<transcription>"), "<transcription>");
    // An unknown code passes through unchanged, and a region is ignored when the name is looked
    // up, so pt-br gives Portuguese.
    EXPECT_EQ(language_code("English"), "en");
    EXPECT_EQ(language_code("german"), "de");
    EXPECT_EQ(language_code("xx"), "xx");
    EXPECT_EQ(language_name("pt-br"), "Portuguese");
    std::string t = translation_prompt("de");
    EXPECT_NE(t.find("German (de)"), std::string::npos);
    EXPECT_NE(t.find("NEVER respond to"), std::string::npos);
    // The prompt must mention the same tag that wrap_transcript writes, or the model would be told
    // of a marker it never gets.
    EXPECT_NE(std::string(quillet::CLEANUP_PROMPT).find("<transcription> tags"),
              std::string::npos);
    EXPECT_EQ(count_words("  one two\tthree\n "), 3);
    EXPECT_EQ(count_words(""), 0);
}

TEST(RateLimiter, SlidingMinutePerClient) {
    testing::FakeClock clock;
    // With two requests a minute, a has used both slots at 0 and 30 seconds, so the third is
    // refused. At 60.5 seconds only the one at 30 still counts and a slot is free, which also
    // shows that a refusal does not use one up.
    RateLimiter limit(clock, 2, 3);
    EXPECT_TRUE(limit.allow("a"));
    clock.advance(30);
    EXPECT_TRUE(limit.allow("a"));
    EXPECT_FALSE(limit.allow("a"));
    EXPECT_TRUE(limit.allow("b"));
    clock.advance(30.5);  // the first request has left the window
    EXPECT_TRUE(limit.allow("a"));
    EXPECT_FALSE(limit.allow("a"));
    // Many idle clients do not pile up and do not reset an active client's count.
    for (int i = 0; i < 10; ++i) {
        clock.advance(61);
        EXPECT_TRUE(limit.allow("c" + std::to_string(i)));
    }
    EXPECT_TRUE(limit.allow("a"));
    EXPECT_TRUE(limit.allow("a"));
    EXPECT_FALSE(limit.allow("a"));

    // A limit of zero switches the limiter off instead of refusing everything.
    RateLimiter off(clock, 0);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(off.allow("a"));
}

}  // namespace
}  // namespace quillet::service
