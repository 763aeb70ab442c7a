#include "core/shell/shell_log.h"

#include <algorithm>

#include "core/util/logging.h"

namespace quillet::shell_log {
namespace {

// One log line per message: a multi-line alert would break the one-record-per-line layout.
std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::string out;
    for (char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ')
            continue;
        out += c;
    }
    return out;
}

}  // namespace

void notification(const std::string& title, const std::string& subtitle,
                  const std::string& message) {
    std::string head = subtitle.empty() ? title : title + " \xE2\x80\x94 " + subtitle;
    logging::get()->info("Notification: {}: {}", head, one_line(message));
}

void alert(const std::string& title, const std::string& message) {
    logging::get()->warn("Alert: {}: {}", title, one_line(message));
}

}  // namespace quillet::shell_log
