#pragma once
// The desktop shell used where no display exists (a headless start): notifications and
// alerts become log lines (which also reach the console), so nothing the user must know is
// lost. Questions cannot be asked, so they answer "no" / cancelled and say so in the log.
//
// Threading: safe from any thread; returns at once. run_on_ui_thread posts to the
// QCoreApplication's loop, which must exist.
#include "core/shell/desktop_shell.h"

namespace quillet::app {

class ConsoleShell : public DesktopShell {
  public:
    void notify(const std::string& title, const std::string& subtitle,
                const std::string& message) override;
    void alert_detached(const std::string& title, const std::string& message) override;
    void _show_alert(const std::string& title, const std::string& message,
                     const std::string& button) override;
    bool ask_yes_no(const std::string& title, const std::string& message,
                    const std::string& yes_label, const std::string& no_label) override;
    bool _ask_ok_cancel(const std::string& title, const std::string& message,
                        const std::string& ok_label, const std::string& cancel_label) override;
    std::optional<std::string> _ask_string(const std::string& title, const std::string& message,
                                           const std::string& default_text) override;
    std::optional<std::string> _ask_text_multiline(const std::string& title,
                                                   const std::string& message,
                                                   const std::string& default_text) override;
    void run_on_ui_thread(std::function<void()> task, double delay_seconds) override;
    void open_url(const std::string& url) override;
    void reveal_in_file_manager(const std::filesystem::path& path) override;
};

}  // namespace quillet::app
