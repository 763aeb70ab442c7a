#include "core/net/http_paths.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quillet::net {
namespace {

TEST(MatchRoute, ParametersAndLiterals) {
    struct Case {
        const char* pattern;
        const char* path;
        bool matches;
        std::map<std::string, std::string> params;
    };
    const Case cases[] = {
        {"/health", "/health", true, {}},
        {"/health", "/health/", false, {}},
        {"/health", "/healthz", false, {}},
        {"/v1/streams/{id}/chunk", "/v1/streams/ab12/chunk", true, {{"id", "ab12"}}},
        {"/v1/streams/{id}/chunk", "/v1/streams//chunk", false, {}},
        {"/v1/streams/{id}", "/v1/streams/a/b", false, {}},
        {"/{a}/{b}", "/x/y", true, {{"a", "x"}, {"b", "y"}}},
        {"/", "/", true, {}},
        {"/health", "health", false, {}},
    };
    for (const auto& c : cases) {
        auto got = match_route(c.pattern, c.path);
        EXPECT_EQ(got.has_value(), c.matches) << c.pattern << " vs " << c.path;
        if (got && c.matches) {
            EXPECT_EQ(*got, c.params) << c.pattern << " vs " << c.path;
        }
    }
}

TEST(ResolveStaticPath, StaysInsideTheRoot) {
    testing::TempDir dir;
    dir.write("site/index.html", "<p>home</p>");
    dir.write("site/app/main.js", "1");
    dir.write("site/app/index.html", "app");
    dir.write("secret.txt", "private");
    std::filesystem::create_symlink(dir / "secret.txt", dir / "site/link.txt");
    std::filesystem::create_symlink(dir / "site/app/main.js", dir / "site/inner.js");
    auto root = dir / "site";
    auto real = [&](const std::string& rel) { return std::filesystem::canonical(root / rel); };

    struct Case {
        const char* request;
        std::optional<std::string> file;  // relative to site/, or nothing for "refused"
    };
    const Case cases[] = {
        {"/", "index.html"},
        {"", "index.html"},
        {"/app/main.js", "app/main.js"},
        {"/app/", "app/index.html"},
        {"/app//main.js", "app/main.js"},
        {"/inner.js", "app/main.js"},  // a link that stays inside is fine
        {"/../secret.txt", std::nullopt},
        {"/app/../../secret.txt", std::nullopt},
        {"/app/../index.html", std::nullopt},  // any ".." is refused outright
        {"/link.txt", std::nullopt},           // a link out of the root
        {"/..\\secret.txt", std::nullopt},
        {"/missing.js", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = resolve_static_path(root, c.request);
        if (c.file) {
            ASSERT_TRUE(got.has_value()) << c.request;
            EXPECT_EQ(*got, real(*c.file)) << c.request;
        } else {
            EXPECT_FALSE(got.has_value()) << c.request << " -> " << got->string();
        }
    }
    std::string with_nul = std::string("/index.html") + '\0' + "x";
    EXPECT_FALSE(resolve_static_path(root, with_nul).has_value());
}

TEST(ContentTypeFor, KnownAndUnknownExtensions) {
    EXPECT_EQ(content_type_for("a/index.HTML"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("manifest.webmanifest"), "application/manifest+json");
    EXPECT_EQ(content_type_for("blob"), "application/octet-stream");
}

}  // namespace
}  // namespace quillet::net
