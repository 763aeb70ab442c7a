#pragma once
// The desktop shell used until the Qt tray and its dialogs exist: notifications and alerts
// become log lines (which also reach the console), so nothing the user must know is lost.
//
// Threading: safe from any thread; returns at once.
#include "core/shell/desktop_shell.h"

namespace quillet::app {

class ConsoleShell : public DesktopShell {
  public:
    void notify(const std::string& title, const std::string& subtitle,
                const std::string& message) override;
    void alert_detached(const std::string& title, const std::string& message) override;
};

}  // namespace quillet::app
