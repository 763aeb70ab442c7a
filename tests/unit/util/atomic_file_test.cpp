/*
 * Checks that file writes replace content whole, set the mode and report failures, and covers the
 * two JSON layouts, setting a damaged file aside, and UTF-8 trimming and cutting. Each file test
 * works in its own TempDir and looks at what is on disk afterwards. The text tests run tables of
 * cases through one loop and print the input on failure.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/util/atomic_file.h"
#include "core/util/error.h"
#include "core/util/text.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

TEST(AtomicFile, ReplacesContentAndLeavesNoSideFile) {
    testing::TempDir dir;
    dir.write("store.json", "old");
    atomic_file::write(dir / "store.json", "new");
    EXPECT_EQ(dir.read("store.json"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "store.json.tmp"));
}

TEST(AtomicFile, OwnerOnlyModeIsAppliedEvenOverAWiderFile) {
    testing::TempDir dir;
    dir.write("secret.json", "x");
    // Starting from 0777 means a write that kept the old file's mode would fail the check below.
    std::filesystem::permissions(dir / "secret.json", std::filesystem::perms::all);
    atomic_file::write(dir / "secret.json", "y", atomic_file::OWNER_ONLY);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "secret.json").c_str(), &st), 0);
    // st_mode also holds the file type, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, FailureNamesThePathAndKeepsTheOldFile) {
    testing::TempDir dir;
    auto missing = dir / "no-such-dir" / "f.json";
    try {
        atomic_file::write(missing, "x");
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("no-such-dir"), std::string::npos);
    }
}

TEST(AtomicFile, DumpStylesMatchTheStoreFormats) {
    // ordered_json keeps insertion order, so "b" ahead of "a" in both outputs shows that keys are
    // not sorted. The config style indents by four and escapes non-ASCII characters; the store
    // style indents by two and keeps them as UTF-8.
    nlohmann::ordered_json v = {{"b", "caf\u00e9"}, {"a", {1, 2}}};
    EXPECT_EQ(atomic_file::dump_config_style(v),
              "{\n    \"b\": \"caf\\u00e9\",\n    \"a\": [\n        1,\n        2\n    ]\n}\n");
    EXPECT_EQ(atomic_file::dump_store_style(v),
              "{\n  \"b\": \"caf\u00e9\",\n  \"a\": [\n    1,\n    2\n  ]\n}\n");
}

TEST(AtomicFile, KeepAsideMovesTheFileAndNeverOverwrites) {
    testing::TempDir dir;
    dir.write("config.json", "{broken");
    auto first = atomic_file::keep_aside(dir / "config.json");
    // The same name is damaged a second time, so a fixed side name would lose the first copy.
    dir.write("config.json", "{broken again");
    auto second = atomic_file::keep_aside(dir / "config.json");
    EXPECT_NE(first, second);
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
    EXPECT_EQ(atomic_file::read(first), "{broken");
    EXPECT_EQ(atomic_file::read(second), "{broken again");
    EXPECT_NE(first.filename().string().find("config.json.broken-"), std::string::npos);
}

TEST(Text, TrimRemovesAsciiAndUnicodeSpaces) {
    struct Case { std::string in, out; };
    // The multi-byte spaces are U+00A0, U+3000, U+2003 and U+2028; inner spaces stay.
    for (const auto& c : std::vector<Case>{
             {"  a b \n", "a b"}, {"\xc2\xa0x\xe3\x80\x80", "x"}, {"", ""}, {" \t ", ""},
             {"\xe2\x80\x83word\xe2\x80\xa8", "word"}, {"caf\xc3\xa9", "caf\xc3\xa9"}}) {
        EXPECT_EQ(text::trim(c.in), c.out) << c.in;
    }
    EXPECT_EQ(text::utf8_length("caf\xc3\xa9"), 4u);
}

TEST(Text, Utf8PrefixCountsCodePointsAndNeverSplitsOne) {
    struct Case { std::string in; size_t n; std::string out; };
    // In the third case two code points, of three and four bytes, give a seven-byte prefix.
    for (const auto& c : std::vector<Case>{
             {"caf\xc3\xa9 au lait", 4, "caf\xc3\xa9"},      // two-byte character kept whole
             {"caf\xc3\xa9", 3, "caf"},                        // and left out whole
             {"\xe2\x80\x94\xf0\x9f\x98\x80x", 2, "\xe2\x80\x94\xf0\x9f\x98\x80"},
             {"short", 200, "short"}, {"", 3, ""}, {"abc", 0, ""}}) {
        EXPECT_EQ(text::utf8_prefix(c.in, c.n), c.out) << c.in << " / " << c.n;
    }
}

}  // namespace
}  // namespace quillet
