// The desktop's cloud transcription client against the real service over loopback, with the
// OpenAI-compatible stand-in behind it: what the user dictates and configures arrives
// upstream intact, and the service's answers and failures come back as the client's kinds.
#include <gtest/gtest.h>

#include "core/text/llm_providers.h"

#include "core/net/http_client.h"
#include "core/speech/stt_groq.h"
#include "core/util/clock.h"
#include "fake_upstream.h"
#include "service/client_transport.h"
#include "service/service_host.h"
#include "service/service_prompts.h"

namespace quillet::service {
namespace {

using quillet::testing::FakeUpstream;

class CloudClientEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceSettings s;
        s.port = 0;
        s.stt_url = upstream_.stt_url();
        s.llm_url = upstream_.llm_url();
        host_ = std::make_unique<ServiceHost>(s, transport_, system_clock());
        host_->start();
        config_.set("proxy_url", host_->base_url() + "//");
        config_.set("language", "en");
        config_.set("groq_api_key", " gsk_e2e ");
        config_.set("output_language", "de");
    }

    FakeUpstream upstream_;
    net::HttpClient http_;
    ClientTransport transport_{http_};
    std::unique_ptr<ServiceHost> host_;
    std::string vocabulary_;
    SttGroq client_{http_, "dev-e2e", [this](const Config&) { return vocabulary_; },
                    OsKind::Linux};
    Config config_;
};

TEST_F(CloudClientEndToEnd, TranscribeCarriesPromptVocabularyKeyAndTranslation) {
    vocabulary_ = "Zahnärztin Müller";
    const std::string audio = std::string("OggS\0\x02", 6) + std::string(5000, '\x33');
    TranscriptionResult r = client_.transcribe(audio, config_, "Höflich ✓", true, "ogg", 4.25);
    EXPECT_EQ(r.string_or("text"), "[de] Clean: hello world um");
    EXPECT_EQ(r.string_or("raw"), "hello world um");
    EXPECT_EQ(r.string_or("language"), "en");
    EXPECT_EQ(r.string_or("translated_to"), "de");
    EXPECT_EQ(r.string_or("translated_from"), "en");
    EXPECT_EQ(r.int_or("word_count"), 5);
    auto stt = upstream_.transcriptions();
    ASSERT_EQ(stt.size(), 1u);
    EXPECT_EQ(stt[0].audio, audio);
    EXPECT_EQ(stt[0].filename, "audio.ogg");
    EXPECT_EQ(stt[0].fields["prompt"], vocabulary_);
    EXPECT_EQ(stt[0].fields["language"], "en");
    EXPECT_EQ(stt[0].authorization, "Bearer gsk_e2e");
    auto chats = upstream_.chats();
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[0].system(), "Höflich ✓");
}

// A long list of custom words (a clinic's drug names) sent whole overran the service's header
// limit, and every dictation failed with 431. The first words that fit go, whole, and the
// dictation goes through.
TEST_F(CloudClientEndToEnd, ALongVocabularyNeverFailsTheDictation) {
    std::string words;
    for (int i = 0; i < 2000; ++i)
        words += (i ? ", Metoprolol" : "Metoprolol") + std::to_string(i);
    vocabulary_ = words + ".";
    TranscriptionResult r = client_.transcribe(std::string("OggS\0\x02", 6) + "data", config_,
                                               "", false, "ogg", 2.0);
    EXPECT_EQ(r.string_or("raw"), "hello world um");
    auto stt = upstream_.transcriptions();
    ASSERT_EQ(stt.size(), 1u);
    const std::string& prompt = stt[0].fields["prompt"];
    EXPECT_LE(prompt.size(), MAX_VOCABULARY_PROMPT_BYTES);
    EXPECT_GT(prompt.size(), MAX_VOCABULARY_PROMPT_BYTES - 30) << "as many words as fit";
    ASSERT_FALSE(prompt.empty());
    EXPECT_EQ(prompt.back(), '.');
    const std::string kept = prompt.substr(0, prompt.size() - 1);
    EXPECT_EQ(vocabulary_.compare(0, kept.size() + 2, kept + ", "), 0) << "cut between words";

    // A short list goes as it is.
    vocabulary_ = "Vicryl, AH Plus.";
    client_.transcribe(std::string("OggS\0\x02", 6) + "data", config_, "", false, "ogg", 2.0);
    EXPECT_EQ(upstream_.transcriptions().back().fields["prompt"], vocabulary_);
}

TEST_F(CloudClientEndToEnd, ReplayUsesTheBuiltInPromptWhenNoneIsGiven) {
    config_.set("output_language", "off");
    TranscriptionResult r = client_.replay("so um yes", config_, "", true);
    EXPECT_EQ(r.string_or("text"), "Clean: so um yes");
    EXPECT_FALSE(r.has("translated_to"));
    EXPECT_TRUE(upstream_.transcriptions().empty());
    ASSERT_EQ(upstream_.chats().size(), 1u);
    EXPECT_EQ(upstream_.chats()[0].system(), quillet::CLEANUP_PROMPT);
}

TEST_F(CloudClientEndToEnd, FailuresArriveAsTheClientsErrorKinds) {
    config_.set("groq_api_key", "   ");
    try {
        client_.transcribe("abc", config_, "", true, "ogg", 1.0);
        ADD_FAILURE() << "no error without a key";
    } catch (const AuthenticationError& e) {
        EXPECT_NE(std::string(e.what()).find("API key"), std::string::npos) << e.what();
    }
    EXPECT_THROW(client_.replay("text", config_, "", true), AuthenticationError);

    config_.set("groq_api_key", "gsk_e2e");
    upstream_.on_speech([](const net::ServerRequest&) {
        return FakeUpstream::api_error(429, "Rate limit reached", "rate_limit_exceeded");
    });
    try {
        client_.transcribe("abc", config_, "", true, "ogg", 1.0);
        ADD_FAILURE() << "no error on a rate limit";
    } catch (const net::HttpStatusError& e) {
        EXPECT_EQ(e.status(), 429);
    }

    upstream_.answer_speech("fine");
    upstream_.on_chat([](const net::ServerRequest&) {
        return FakeUpstream::api_error(429, "busy", "rate_limit_exceeded");
    });
    TranscriptionResult r = client_.transcribe("abc", config_, "", true, "ogg", 1.0);
    EXPECT_EQ(r.string_or("text"), "fine");
    EXPECT_EQ(r.string_or("cleanup_error"), "rate_limited");
}

}  // namespace
}  // namespace quillet::service
