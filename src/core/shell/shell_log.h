#pragma once
// The log lines every desktop shell writes for what it shows the user, in one form whatever
// draws the notification or the alert, so the log tells what the user was told.
//
// Threading: safe from any thread.
#include <string>

namespace quillet::shell_log {

// "Notification: <title>[ — <subtitle>]: <message on one line>" at info level.
void notification(const std::string& title, const std::string& subtitle,
                  const std::string& message);
// "Alert: <title>: <message on one line>" at warning level.
void alert(const std::string& title, const std::string& message);

}  // namespace quillet::shell_log
