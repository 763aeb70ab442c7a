#pragma once
// How the program reaches the user outside the console: notifications and alerts. The Qt
// desktop shell implements it for every platform; until a tray exists, start-up uses a
// console member that logs and prints. Core code depends only on this interface, so it runs
// headless and its tests use a recording fake.
//
// Threading: every member may be called from any thread and returns at once (nothing here
// waits for the user). The caller keeps ownership of the shell; it lives for the process.
#include <string>

namespace quillet {

class DesktopShell {
  public:
    virtual ~DesktopShell() = default;

    // A desktop notification; failures are swallowed.
    virtual void notify(const std::string& title, const std::string& subtitle,
                        const std::string& message) = 0;
    // An alert with one "OK" button, shown without blocking the caller.
    virtual void alert_detached(const std::string& title, const std::string& message) = 0;
};

}  // namespace quillet
