#pragma once
// Console status lines: each begins with a carriage return and the ANSI erase-to-end-of-line
// sequence so that it overwrites the line in progress. A line that shows a state in progress
// (recording, transcribing) ends without a newline and is flushed at once.
//
// Threading: safe from any thread; whole lines are written under one mutex.
#include <iosfwd>
#include <string_view>

namespace quillet {

class StatusLine {
public:
    explicit StatusLine(std::ostream& out);

    void show(std::string_view text);         // a finished line, ends with "\n"
    void progress(std::string_view text);     // a state in progress, no newline, flushed

    // Standard output; shared by every part of the program that prints status.
    static StatusLine& console();

private:
    void write(std::string_view text, bool newline);
    std::ostream& out_;
};

}  // namespace quillet
