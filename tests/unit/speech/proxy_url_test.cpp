/*
 * Checks which spellings of a proxy address count as the built-in default and what address comes
 * out in each case. The first two tests send each URL to both is_default_proxy_address and
 * normalize_proxy_url, so the yes-or-no answer and the resulting text cannot drift apart. The last
 * test goes through effective_proxy_url, which takes the "proxy_url" key from a Config.
 */
#include "core/speech/proxy_url.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(ProxyUrl, EveryWayOfWritingTheDefaultAddressIsTheDefault) {
    for (const char* url :
         {"http://127.0.0.1:8742", "http://127.0.0.1:8742/", "http://127.0.0.1:8742//",
          "http://localhost:8742", "HTTP://LocalHost:8742/", "http://[::1]:8742",
          "http://[::1]:8742/", "http://user:pw@127.0.0.1:8742", "http://127.0.0.1:08742"}) {
        EXPECT_TRUE(is_default_proxy_address(url)) << url;
        EXPECT_EQ(normalize_proxy_url(url), DEFAULT_PROXY_URL) << url;
    }
    // Blank, or the default address with white space around it.
    for (const char* value : {"", "   ", " http://127.0.0.1:8742 ", "\thttp://localhost:8742/\n"}) {
        // Blank text is checked here only through the normalizer, which turns it into the default.
        EXPECT_EQ(normalize_proxy_url(value), DEFAULT_PROXY_URL) << '"' << value << '"';
    }
}

TEST(ProxyUrl, AnyOtherAddressIsKeptAsWrittenOnceTrimmed) {
    struct Case {
        const char* value;
        const char* used;
    };
    // Most rows differ from the default in one part: scheme, port, host, path, query or fragment.
    // Trimming removes only outer white space, so "/base/" keeps its last slash.
    const Case cases[] = {
        {" https://dictation.example.org/base/ ", "https://dictation.example.org/base/"},
        {"https://127.0.0.1:8742", "https://127.0.0.1:8742"},  // the built-in one is plain
        {"http://127.0.0.1:8743", "http://127.0.0.1:8743"},
        {"http://127.0.0.2:8742", "http://127.0.0.2:8742"},
        {"http://127.0.0.1", "http://127.0.0.1"},
        {"http://127.0.0.1:8742/v1", "http://127.0.0.1:8742/v1"},
        {"http://127.0.0.1:8742/?x=1", "http://127.0.0.1:8742/?x=1"},
        {"http://127.0.0.1:8742#top", "http://127.0.0.1:8742#top"},
        {"http://10.0.0.5:8742", "http://10.0.0.5:8742"},
        {"127.0.0.1:8742", "127.0.0.1:8742"},  // no scheme: curl would guess, we do not
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(is_default_proxy_address(c.value)) << c.value;
        EXPECT_EQ(normalize_proxy_url(c.value), c.used) << c.value;
    }
}

TEST(ProxyUrl, MissingOrNonTextSettingIsTheDefault) {
    EXPECT_EQ(effective_proxy_url(Config()), DEFAULT_PROXY_URL);
    // A wrong type falls back instead of throwing, and the number 8742 is not read as a port.
    for (const Json& value : {Json(nullptr), Json(8742), Json(true), Json::array({"x"}),
                              Json::object(), Json(""), Json(" \t")}) {
        EXPECT_EQ(effective_proxy_url(Config(Json{{"proxy_url", value}})), DEFAULT_PROXY_URL)
            << value.dump();
    }
    EXPECT_EQ(effective_proxy_url(Config(Json{{"proxy_url", " https://stt.example.org "}})),
              "https://stt.example.org");
}

}  // namespace
}  // namespace quillet
