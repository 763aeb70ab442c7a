#pragma once
// Reading the JSON files a user owns (settings, templates, history, audit). Whether a file
// could be read and whether its text makes a value are told apart: text the parser cannot
// turn into a value is a ContentError, and the stores keep such a file aside before anything
// replaces it; a failure to read stays a plain quillet::Error, and the file is left alone.
//
// Content errors are bad syntax, a number beyond the range of a double, and nesting deeper
// than MAX_DEPTH. The depth is checked while parsing, so no deeply nested value is ever
// built: copying, comparing or printing one recurses once per level, and a few thousand
// levels overflow the stack.
//
// Threading: no shared state; safe from any thread.
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/util/error.h"

namespace quillet::json_file {

// Far beyond any file we write (settings nest four levels); far below what overflows a stack.
inline constexpr int MAX_DEPTH = 512;

// The text is not one JSON value we can use. The message says what is wrong and where, and
// never quotes the text around it (it may hold an API key or a dictation).
class ContentError : public Error {
  public:
    using Error::Error;
};

// Parses `text`, allowing up to `max_depth` levels of nested arrays and objects.
nlohmann::ordered_json parse(std::string_view text, int max_depth = MAX_DEPTH);

// Reads the whole file and parses it: quillet::Error when it cannot be read, ContentError
// when its text is unusable.
nlohmann::ordered_json read(const std::filesystem::path& path, int max_depth = MAX_DEPTH);

}  // namespace quillet::json_file
