/*
 * Checks which texts json_file accepts and which exception each kind of failure raises. Most cases
 * call parse on a string in memory; the last test calls read on files in a temporary folder. Where
 * a refusal's message matters, ADD_FAILURE follows the call, so a normal return fails the case,
 * and the handler then inspects the message.
 */
#include <gtest/gtest.h>

#include "core/util/json_file.h"
#include "support/nested_json.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

using testing::nested_json;

TEST(JsonFile, ParsesLikeTheLibraryKeepingKeyOrder) {
    const std::string text = R"({"z": [1, 2.5, "x"], "a": {"b": null}, "m": true})";
    const nlohmann::ordered_json value = json_file::parse(text);
    EXPECT_EQ(value, nlohmann::ordered_json::parse(text));
    // The dump exposes key order: "z" must still come before "a", where a plain nlohmann::json
    // would sort them.
    EXPECT_EQ(value.dump(), R"({"z":[1,2.5,"x"],"a":{"b":null},"m":true})");
}

TEST(JsonFile, NestingUpToTheLimitIsKeptAndOneLevelMoreIsRefused) {
    // With limit 2, two levels pass and three are refused. The 100000-level rows must also end in
    // a ContentError, since unbounded recursion at that depth could exhaust the stack.
    struct Case {
        int levels;
        bool objects;
        int max_depth;
        bool accepted;
    } cases[] = {
        {json_file::MAX_DEPTH, false, json_file::MAX_DEPTH, true},
        {json_file::MAX_DEPTH, true, json_file::MAX_DEPTH, true},
        {json_file::MAX_DEPTH + 1, false, json_file::MAX_DEPTH, false},
        {json_file::MAX_DEPTH + 1, true, json_file::MAX_DEPTH, false},
        {100000, false, json_file::MAX_DEPTH, false},
        {100000, true, json_file::MAX_DEPTH, false},
        {2, false, 2, true},
        {3, false, 2, false},
        {3, true, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.levels << (c.objects ? " objects" : " arrays")
                                          << ", limit " << c.max_depth);
        const std::string text = nested_json(c.levels, c.objects);
        if (c.accepted) {
            nlohmann::ordered_json value = json_file::parse(text, c.max_depth);
            const nlohmann::ordered_json* inner = &value;
            // Steps into one container per level, so [[1]] with 2 levels goes to [1], then to 1. A
            // missing "a" would be inserted as null and fail the comparison below.
            for (int i = 0; i < c.levels; ++i)
                inner = c.objects ? &(*inner)["a"] : &(*inner)[0];
            EXPECT_EQ(*inner, 1);
        } else {
            try {
                json_file::parse(text, c.max_depth);
                ADD_FAILURE() << "accepted";
            } catch (const json_file::ContentError& e) {
                // The number comes from the max_depth argument, so a limit of 2 must read "more
                // than 2 levels deep".
                EXPECT_EQ(std::string(e.what()), "arrays and objects are nested more than " +
                                                     std::to_string(c.max_depth) + " levels deep");
            }
        }
    }
}

// Whatever the parser refuses is a content error, numbers beyond double range included,
// and the message never carries the text it stopped in.
TEST(JsonFile, EveryUnusableTextIsAContentError) {
    struct Case {
        const char* text;
        const char* message_part;
    } cases[] = {
        {R"({"min_duration": 1e400})", "out_of_range.406"},
        {R"([-1e400])", "out_of_range.406"},
        {R"({"key": "gsk_secret)", "parse error at line 1"},
        {"", "parse error"},
        {R"({"a": 1} trailing)", "parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            json_file::parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const json_file::ContentError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
            // Matters for the unterminated string: the library's own parse errors quote the last
            // token read, so passing them on unchanged would fail here.
            EXPECT_EQ(message.find("gsk_secret"), std::string::npos) << message;
        }
    }
}

TEST(JsonFile, AFileThatCannotBeReadIsNotAContentError) {
    testing::TempDir dir;
    dir.write("overflow.json", "[1e400]");
    EXPECT_THROW(json_file::read(dir / "overflow.json"), json_file::ContentError);
    // ContentError is caught first, so that a handler for a more general type cannot hide it.
    try {
        json_file::read(dir / "missing.json");
        ADD_FAILURE() << "a missing file was read";
    } catch (const json_file::ContentError& e) {
        ADD_FAILURE() << "a missing file counted as broken: " << e.what();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("missing.json"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace quillet
