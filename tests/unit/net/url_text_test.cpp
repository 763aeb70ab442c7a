#include <string>

#include <gtest/gtest.h>

#include "core/net/url_text.h"

namespace quillet::net {
namespace {

struct DisplayCase {
    std::string url, shown;
};

TEST(UrlForDisplay, HidesCredentialsAndNothingElse) {
    const DisplayCase cases[] = {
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
    for (const DisplayCase& c : cases)
        EXPECT_EQ(url_for_display(c.url), c.shown) << c.url;
}

// A password may hold the characters that would end the authority; "alice:s3cr" cannot be a
// host and port, so the "@" after it still ends credentials.
TEST(UrlForDisplay, HidesPasswordsThatHoldPathQueryOrFragmentCharacters) {
    const DisplayCase cases[] = {
        {"http://alice:s3cr/etpass@127.0.0.1:40455", "http://***@127.0.0.1:40455"},
        {"http://alice:s3cr/etpass@127.0.0.1:40455/v1/", "http://***@127.0.0.1:40455/v1/"},
        {"https://alice:pa#ss@stt.example.org/v", "https://***@stt.example.org/v"},
        {"https://alice:pa?ss@stt.example.org", "https://***@stt.example.org"},
        {"https://a:x/y@z@[::1]:9000/p", "https://***@[::1]:9000/p"},
        {"https://a@b:c/d@host", "https://***@host"},
        // In doubt the later "@" wins: a hidden path is better than a shown password.
        {"http://alice:s3/cr@host/p?mail=x@y.org", "http://***@y.org"},
    };
    for (const DisplayCase& c : cases)
        EXPECT_EQ(url_for_display(c.url), c.shown) << c.url;
}

TEST(UrlForDisplay, EscapesControlCharacters) {
    const DisplayCase cases[] = {
        {"http://127.0.0.1:8742\r\nX-Injected: yes", "http://127.0.0.1:8742\\r\\nX-Injected: yes"},
        {std::string("http://h/\0x", 11), "http://h/\\x00x"},
        {"http://h/\ta\x1b[31m\x7f", "http://h/\\ta\\x1b[31m\\x7f"},
        {"https://u:p\n@host\n", "https://***@host\\n"},
        {"no scheme\r\n", "no scheme\\r\\n"},
        {"https://h\xc3\xa9.example/caf\xc3\xa9", "https://h\xc3\xa9.example/caf\xc3\xa9"},
    };
    for (const DisplayCase& c : cases)
        EXPECT_EQ(url_for_display(c.url), c.shown) << c.url;
}

TEST(SplitUrl, FindsSchemeHostAndPortPastCredentials) {
    struct Case {
        std::string url, scheme, host;
        int port;
        std::string rest;
    };
    const Case cases[] = {
        {"HTTP://LocalHost:8742/", "http", "localhost", 8742, "/"},
        {"https://[::1]:443/v1?x=1", "https", "::1", 443, "/v1?x=1"},
        {"http://[::1]", "http", "::1", -1, ""},
        {"http://alice:s3cr/etpass@127.0.0.1:40455", "http", "127.0.0.1", 40455, ""},
        {"https://user:pw@stt.example.org/base#f", "https", "stt.example.org", -1, "/base#f"},
        {"http://host:99999", "http", "host", -1, ""},
        {"http://host:80x/p", "http", "host", -1, "/p"},
        {"http://10.0.0.5:8742/p?next=me@example.org", "http", "10.0.0.5", 8742,
         "/p?next=me@example.org"},
        {"dictation.example.org", "", "", -1, ""},
    };
    for (const Case& c : cases) {
        const UrlParts parts = split_url(c.url);
        EXPECT_EQ(parts.scheme, c.scheme) << c.url;
        EXPECT_EQ(parts.host, c.host) << c.url;
        EXPECT_EQ(parts.port, c.port) << c.url;
        EXPECT_EQ(parts.rest, c.rest) << c.url;
    }
}

}  // namespace
}  // namespace quillet::net
