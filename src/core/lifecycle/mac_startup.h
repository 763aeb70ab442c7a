#pragma once
// Two macOS start-up pieces around the Quartz members: the permission check (a log block a
// user can follow and one notification when Accessibility or Input Monitoring is missing)
// and the wake-from-sleep handler (the system may switch the event tap off while asleep).
//
// Threading: the check runs on the main thread at start-up; the wake handler on whichever
// thread delivers the notification (the tap holder is safe from any thread).
#include "core/delivery/paste.h"
#include "core/dictation/ports.h"
#include "core/dictation/watchdog.h"
#include "core/shell/desktop_shell.h"

namespace quillet::lifecycle {

// Asks for both grants, logs "Permissions OK: ..." or the MISSING PERMISSIONS block, and posts
// "Quillet needs permission" when one is missing. Returns the grants.
dictation::Permissions check_macos_permissions(MacPermissions& grants, DesktopShell& shell);

// Re-enables the current tap and logs whether it is on again.
void handle_wake(dictation::EventTapHolder& tap);

}  // namespace quillet::lifecycle
