#include <string>

#include <gtest/gtest.h>

#include "core/net/url_text.h"

namespace quillet::net {
namespace {

TEST(UrlForDisplay, HidesCredentialsAndNothingElse) {
    struct Case {
        std::string url, shown;
    };
    const Case cases[] = {
        {"https://user:token@host.example/v1", "https://***@host.example/v1"},
        {"http://token@10.0.0.5:8742", "http://***@10.0.0.5:8742"},
        {"https://a:b@c@host/x", "https://***@host/x"},  // the last "@" ends the credentials
        {"http://[::1]:8000/p?next=me@example.org", "http://[::1]:8000/p?next=me@example.org"},
        {"https://host/path/user@example", "https://host/path/user@example"},
        {"https://host#frag@x", "https://host#frag@x"},
        {"https://stt.example.org", "https://stt.example.org"},
        {"user:pw@host", "user:pw@host"},  // no scheme: not a URL we could read either
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(url_for_display(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace quillet::net
