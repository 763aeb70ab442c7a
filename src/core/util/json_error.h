#pragma once
// Messages for JSON that would not parse. The parser's own message ends with
// "; last read: '<the token it was reading>'", which copies the file's text into our log: a
// config.json with an unclosed string hands over the API key inside it, a broken history
// file a dictation. The place (line and column) and the kind of mistake are enough to mend
// the file, so that tail is cut.
//
// Threading: pure function.
#include <exception>
#include <string>

namespace quillet {

inline std::string json_error_text(const std::exception& e) {
    std::string text = e.what();
    if (auto tail = text.find("; last read:"); tail != std::string::npos)
        text.erase(tail);
    return text;
}

}  // namespace quillet
