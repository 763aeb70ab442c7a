#pragma once
// Calls back when the Mac wakes from sleep (NSWorkspaceDidWakeNotification), for the
// lifetime of the process.
//
// Threading: the callback runs on the thread that posts the notification.
#include <functional>

namespace quillet::mac {

void register_wake_handler(std::function<void()> on_wake);

}  // namespace quillet::mac
