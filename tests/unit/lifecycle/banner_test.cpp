#include "core/lifecycle/banner.h"

#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace quillet::lifecycle {
namespace {

const std::string RULE(50, '=');

Config config_with(Json overrides) {
    Json base = {{"hotkey", "alt_r"},          {"hotkey_secondary", "ctrl_r"},
                 {"groq_api_key", "gsk_test"}, {"proxy_url", "http://127.0.0.1:8742"},
                 {"remote_url", ""},           {"double_tap_lock", true}};
    for (auto& [k, v] : overrides.items())
        base[k] = v;
    return Config(base);
}

TEST(Banner, FullLayoutWithDefaults) {
    std::vector<std::string> expected = {
        RULE,
        "  Quillet v2.0.2",
        RULE,
        "  Hotkey : hold [alt_r] or [ctrl_r] to talk, double-tap [alt_r] to lock",
        "  STT    : Groq Whisper (via proxy)",
        "  Proxy  : http://127.0.0.1:8742",
        "  Mode   : local (paste via Ctrl+V)",
        "  Quit   : Ctrl+C or tray > Quit",
        RULE,
    };
    EXPECT_EQ(banner_lines(config_with({}), OsKind::Linux), expected);
}

struct LineCase {
    const char* name;
    Json overrides;
    OsKind os;
    size_t index;          // which line
    std::string expected;  // its text
};

TEST(Banner, LinesThatDependOnSettings) {
    const LineCase cases[] = {
        {"remote replaces mode",
         {{"remote_url", "http://10.0.0.5:9000/paste"}},
         OsKind::Linux,
         6,
         "  Remote : http://10.0.0.5:9000/paste"},
        {"macOS pastes with Cmd", {}, OsKind::MacOS, 6, "  Mode   : local (paste via Cmd+V)"},
        {"Windows pastes with Ctrl", {}, OsKind::Windows, 6, "  Mode   : local (paste via Ctrl+V)"},
        {"no secondary key",
         {{"hotkey_secondary", ""}},
         OsKind::Linux,
         3,
         "  Hotkey : hold [alt_r] to talk, double-tap [alt_r] to lock"},
        {"lock hint even with double tap off",
         {{"double_tap_lock", false}, {"hotkey", "f13"}},
         OsKind::Linux,
         3,
         "  Hotkey : hold [f13] or [ctrl_r] to talk, double-tap [f13] to lock"},
        {"missing key warns",
         {{"groq_api_key", ""}},
         OsKind::Linux,
         7,
         "  WARNING: No Groq API key set \u2014 enter one in the tray menu"},
        {"blank key counts as missing",
         {{"groq_api_key", " \t"}},
         OsKind::Linux,
         7,
         "  WARNING: No Groq API key set \u2014 enter one in the tray menu"},
        {"proxy as configured",
         {{"proxy_url", "https://stt.example.org"}},
         OsKind::Linux,
         5,
         "  Proxy  : https://stt.example.org"},
        {"proxy credentials hidden",
         {{"proxy_url", "https://team:s3cr3t-t0ken@stt.example.org/v"}},
         OsKind::Linux,
         5,
         "  Proxy  : https://***@stt.example.org/v"},
        {"receiver credentials hidden",
         {{"remote_url", "https://me:pw@10.0.0.5:9000/paste"}},
         OsKind::Linux,
         6,
         "  Remote : https://***@10.0.0.5:9000/paste"},
        {"proxy password holding a slash hidden",
         {{"proxy_url", "http://alice:s3cr/etpass@127.0.0.1:40455"}},
         OsKind::Linux,
         5,
         "  Proxy  : http://***@127.0.0.1:40455"},
        {"receiver password holding a hash hidden",
         {{"remote_url", "https://me:p#w@10.0.0.5:9000/paste"}},
         OsKind::Linux,
         6,
         "  Remote : https://***@10.0.0.5:9000/paste"},
        {"blank proxy is the default",
         {{"proxy_url", ""}},
         OsKind::Linux,
         5,
         "  Proxy  : http://127.0.0.1:8742"},
        {"missing proxy is the default",
         {{"proxy_url", nullptr}},
         OsKind::Linux,
         5,
         "  Proxy  : http://127.0.0.1:8742"},
        {"default address as the client calls it",
         {{"proxy_url", " http://localhost:8742/ "}},
         OsKind::Linux,
         5,
         "  Proxy  : http://127.0.0.1:8742"},
        {"proxy trimmed",
         {{"proxy_url", "\thttps://stt.example.org/v "}},
         OsKind::Linux,
         5,
         "  Proxy  : https://stt.example.org/v"},
        {"proxy line breaks escaped",
         {{"proxy_url", "https://stt.example.org\r\nX-Injected: yes"}},
         OsKind::Linux,
         5,
         "  Proxy  : https://stt.example.org\\r\\nX-Injected: yes"},
        {"receiver line breaks escaped",
         {{"remote_url", "http://10.0.0.5:9000/paste\nQuit   : now"}},
         OsKind::Linux,
         6,
         "  Remote : http://10.0.0.5:9000/paste\\nQuit   : now"},
    };
    for (const auto& c : cases) {
        auto lines = banner_lines(config_with(c.overrides), c.os);
        ASSERT_GT(lines.size(), c.index) << c.name;
        EXPECT_EQ(lines[c.index], c.expected) << c.name;
        EXPECT_EQ(lines.back(), RULE) << c.name;
    }
}

TEST(Banner, RemoteLineAndModeLineNeverTogether) {
    auto with_remote = banner_lines(config_with({{"remote_url", "http://h/p"}}), OsKind::Linux);
    auto without = banner_lines(config_with({}), OsKind::Linux);
    auto has_prefix = [](const std::vector<std::string>& lines, const std::string& p) {
        for (const auto& l : lines) {
            if (l.rfind(p, 0) == 0)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(has_prefix(with_remote, "  Remote : "));
    EXPECT_FALSE(has_prefix(with_remote, "  Mode   : "));
    EXPECT_TRUE(has_prefix(without, "  Mode   : "));
    EXPECT_FALSE(has_prefix(without, "  Remote : "));
    EXPECT_EQ(with_remote.size(), without.size());
}

TEST(Banner, KeyPresentMeansNoWarningLine) {
    for (const auto& line : banner_lines(config_with({}), OsKind::Linux)) {
        EXPECT_EQ(line.find("WARNING"), std::string::npos) << line;
    }
    EXPECT_FALSE(is_groq_key_missing(config_with({})));
    EXPECT_TRUE(is_groq_key_missing(Config()));
    EXPECT_TRUE(is_groq_key_missing(config_with({{"groq_api_key", nullptr}})));
}

TEST(Banner, PrintedBeforeTheMicrophoneQuery) {
    std::ostringstream out;
    std::string seen_at_query;
    bool found = print_banner(
        config_with({}), out,
        [&]() -> std::optional<std::string> {
            seen_at_query = out.str();
            return "Built-in Microphone";
        },
        OsKind::Linux);
    EXPECT_TRUE(found);
    // The whole banner is out before the (possibly slow) device query starts.
    EXPECT_EQ(seen_at_query.substr(seen_at_query.size() - RULE.size() - 1), RULE + "\n");
    EXPECT_EQ(out.str(), seen_at_query + "\n");
}

TEST(Banner, MissingOrFailingMicrophoneWarns) {
    const std::string warning =
        "  WARNING: No microphone detected \u2014 recording will not work\n\n";
    std::vector<InputDeviceQuery> queries = {
        [] { return std::optional<std::string>(); },
        []() -> std::optional<std::string> { throw std::runtime_error("PortAudio gone"); },
        InputDeviceQuery(),
    };
    for (size_t i = 0; i < queries.size(); ++i) {
        std::ostringstream out;
        EXPECT_FALSE(print_banner(config_with({}), out, queries[i], OsKind::Linux)) << i;
        std::string text = out.str();
        ASSERT_GE(text.size(), warning.size());
        EXPECT_EQ(text.substr(text.size() - warning.size()), warning) << i;
        EXPECT_NE(text.find(RULE + "\n" + warning), std::string::npos) << i;
    }
}

}  // namespace
}  // namespace quillet::lifecycle
