/*
 * Sends both kinds of line through write, which holds one process-wide mutex from erase to flush,
 * so even separate StatusLine objects cannot mix their output.
 */
#include "core/util/status_line.h"

#include <iostream>
#include <mutex>

namespace quillet {
namespace {
std::mutex& console_mutex() {
    static std::mutex mu;
    return mu;
}
}  // namespace

StatusLine::StatusLine(std::ostream& out) : out_(out) {}

void StatusLine::show(std::string_view text) { write(text, true); }
void StatusLine::progress(std::string_view text) { write(text, false); }

void StatusLine::write(std::string_view text, bool newline) {
    std::lock_guard lock(console_mutex());
    out_ << "\r\x1b[K" << text;
    if (newline) out_ << '\n';
    // Progress text has no newline, so it could otherwise sit in the buffer.
    out_.flush();
}

StatusLine& StatusLine::console() {
    static StatusLine line(std::cout);
    return line;
}

}  // namespace quillet
