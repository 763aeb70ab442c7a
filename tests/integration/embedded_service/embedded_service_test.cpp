// The desktop's built-in transcription service: when it is served, where, and that a taken
// port or a remote proxy_url never stops the desktop program.
#include "service/embedded_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/speech/stt_groq.h"
#include "support/log_capture.h"
#include "support/loopback_http.h"

// Requests are written with designated initialisers that name only what each case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillet::service {
namespace {

using quillet::testing::curl_call;

TEST(PlanProxyUrl, EmbedsOnlyTheDefaultAndWarnsAboutPlainRemoteUrls) {
    struct Case {
        std::string url;
        bool embed;
        bool warns;
    };
    const Case cases[] = {
        {DEFAULT_PROXY_URL, true, false},
        {std::string(DEFAULT_PROXY_URL) + "//", true, false},
        {"https://dictation.example.org", false, false},
        {"https://dictation.example.org/base/", false, false},
        {"http://127.0.0.1:9000", false, false},
        {"http://localhost:8000", false, false},
        {"http://[::1]:8000", false, false},
        {"http://10.0.0.5:8742", false, true},
        {"HTTP://dictation.example.org", false, true},
        {"dictation.example.org", false, true},
        // Read as the client reads it: blank is the default, and so is the default address
        // however it is spelt.
        {"", true, false},
        {"  ", true, false},
        {" http://127.0.0.1:8742 ", true, false},
        {"http://localhost:8742", true, false},
        {"HTTP://LOCALHOST:8742/", true, false},
        {"http://[::1]:8742", true, false},
        {"http://127.0.0.1:8742/", true, false},
        {"http://127.0.0.1:8742/v1", false, false},
        {"https://127.0.0.1:8742", false, false},
        {"http://127.0.0.1:8743", false, false},
        // A password holding "/" does not hide where the service is.
        {"http://alice:s3cr/etpass@127.0.0.1:9000", false, false},
        {"http://alice:s3cr/etpass@10.0.0.5:9000", false, true},
    };
    for (const Case& c : cases) {
        ProxyUrlPlan plan = plan_proxy_url(c.url);
        EXPECT_EQ(plan.embed, c.embed) << c.url;
        EXPECT_EQ(!plan.warning.empty(), c.warns) << c.url << ": " << plan.warning;
    }
    // The warning goes to the log and the console: never with the URL's credentials, and
    // on one line.
    for (const char* login :
         {"http://team:s3cr3t@10.0.0.5:8742", "http://team:s3/cr3t@10.0.0.5:8742",
          "http://team:s3?cr#3t@10.0.0.5:8742/"}) {
        ProxyUrlPlan with_login = plan_proxy_url(login);
        EXPECT_NE(with_login.warning.find("proxy_url http://***@10.0.0.5:8742 is neither"),
                  std::string::npos)
            << with_login.warning;
        EXPECT_EQ(with_login.warning.find("cr3t"), std::string::npos) << with_login.warning;
    }
    ProxyUrlPlan injected = plan_proxy_url("http://10.0.0.5:8742\r\n[WARNING] forged");
    EXPECT_NE(injected.warning.find("http://10.0.0.5:8742\\r\\n[WARNING] forged is neither"),
              std::string::npos)
        << injected.warning;
    for (const char* url : {DEFAULT_PROXY_URL, "", "http://localhost:8742/", "http://[::1]:8742"}) {
        ProxyUrlPlan def = plan_proxy_url(url);
        EXPECT_EQ(def.host, "127.0.0.1") << url;
        EXPECT_EQ(def.port, 8742) << url;
    }
}

// The desktop's own client must find the built-in service wherever start-up decided to
// serve it, for every value that makes it serve.
TEST(EmbeddedService, TheClientReachesTheServiceForEverySpellingOfTheDefault) {
    quillet::testing::LogCapture logs;
    net::HttpClient client;
    SttGroq stt(client, "dev-1", nullptr, OsKind::Linux);
    const Json values[] = {"", " http://127.0.0.1:8742 ", "http://localhost:8742",
                           "http://[::1]:8742/", "http://127.0.0.1:8742/", nullptr, 8742};
    for (const Json& value : values) {
        SCOPED_TRACE(value.dump());
        Config config(Json{{"proxy_url", value}});
        auto embedded = EmbeddedService::start_for(config, client, system_clock());
        ASSERT_NE(embedded, nullptr) << logs.all();
        EXPECT_EQ(stt.replay("as spoken", config, "", false).text(), "as spoken");
    }
    EXPECT_FALSE(logs.contains("[WARNING]")) << logs.all();
    EXPECT_FALSE(logs.contains("[ERROR]")) << logs.all();
}

TEST(EmbeddedService, ServesTheDefaultOnLoopbackAndSurvivesATakenPort) {
    quillet::testing::LogCapture logs;
    net::HttpClient client;
    Config config(Json{{"proxy_url", DEFAULT_PROXY_URL}});
    auto embedded = EmbeddedService::start_for(config, client, system_clock());
    ASSERT_NE(embedded, nullptr) << logs.all();
    EXPECT_EQ(embedded->base_url(), DEFAULT_PROXY_URL);

    auto health = curl_call({.url = std::string(DEFAULT_PROXY_URL) + "/health?platform=linux"});
    ASSERT_EQ(health.status, 200) << health.error;
    EXPECT_EQ(nlohmann::json::parse(health.body)["stt_model"], "whisper-large-v3-turbo");
    // Nothing to clean up or translate: answered without any upstream or key.
    auto replay = curl_call({.method = "POST",
                             .url = std::string(DEFAULT_PROXY_URL) + "/v1/replay",
                             .headers = {"X-Cleanup: false", "Content-Type: application/json"},
                             .body = R"({"raw_text": "as spoken", "source_language": "en"})"});
    ASSERT_EQ(replay.status, 200) << replay.body;
    EXPECT_EQ(nlohmann::json::parse(replay.body)["text"], "as spoken");
    // Without the caller's key the built-in service has no other key to use.
    auto keyless = curl_call({.method = "POST",
                              .url = std::string(DEFAULT_PROXY_URL) + "/v1/replay",
                              .headers = {"Content-Type: application/json"},
                              .body = R"({"raw_text": "as spoken"})"});
    EXPECT_EQ(keyless.status, 401);

    // The port is taken (here by the first one): logged, no service, no crash.
    auto second = EmbeddedService::start_for(config, client, system_clock());
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(logs.contains("could not start")) << logs.all();
}

TEST(EmbeddedService, RemoteUrlsAreUsedAsTheyAreWithOneWarningWhenPlain) {
    quillet::testing::LogCapture logs;
    net::HttpClient client;
    Config team(Json{{"proxy_url", "https://dictation.example.org"}});
    EXPECT_EQ(EmbeddedService::start_for(team, client, system_clock()), nullptr);
    EXPECT_FALSE(logs.contains("[WARNING]")) << logs.all();

    Config plain(Json{{"proxy_url", "http://10.1.2.3:8742"}});
    EXPECT_EQ(EmbeddedService::start_for(plain, client, system_clock()), nullptr);
    int warnings = 0;
    for (const auto& line : logs.lines()) {
        warnings += line.find("[WARNING]") != std::string::npos &&
                    line.find("http://10.1.2.3:8742") != std::string::npos;
    }
    EXPECT_EQ(warnings, 1) << logs.all();
}

}  // namespace
}  // namespace quillet::service
