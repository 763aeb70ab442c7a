#pragma once
// The desktop shell on Qt widgets, for every platform with a display: message boxes for
// alerts and questions, input dialogs for text, the tray icon's balloons for notifications,
// and the desktop's default handlers for addresses and folders.
//
// Threading: every member may be called from any thread while the QApplication's loop runs.
// On the GUI thread a dialog runs at once (nested loop). From another thread the dialog is
// posted to the GUI thread and the caller waits up to the dialog time-out; when it passes,
// the dialog is closed and the caller goes on as if the user had cancelled. The boxes that
// come unasked (ask_yes_no, alert_detached) never take the keyboard focus: the user may be
// dictating into another window. Create the shell
// on the GUI thread after the QApplication; it must outlive every caller (it lives for the
// process).
#include <QObject>
#include <QPointer>

#include <functional>
#include <mutex>

#include "core/shell/desktop_shell.h"

class QSystemTrayIcon;

namespace quillet {

class QtShell final : public QObject, public DesktopShell {
  public:
    explicit QtShell(double dialog_timeout_seconds = DIALOG_TIMEOUT_SECONDS);

    // Notifications go to this icon's balloons from now on; nullptr: to the log only.
    void set_tray_icon(QSystemTrayIcon* icon);
    // Where no tray icon shows balloons (the status window stands in for the tray), they go
    // to `show` instead, on the GUI thread, with the title and the body; empty: log only.
    using NoticeView = std::function<void(const QString& title, const QString& body)>;
    void set_notice_view(NoticeView show);

    void notify(const std::string& title, const std::string& subtitle,
                const std::string& message) override;
    void alert_detached(const std::string& title, const std::string& message) override;
    void _show_alert(const std::string& title, const std::string& message,
                     const std::string& button) override;
    bool ask_yes_no(const std::string& title, const std::string& message,
                    const std::string& yes_label = "Yes",
                    const std::string& no_label = "No") override;
    bool _ask_ok_cancel(const std::string& title, const std::string& message,
                        const std::string& ok_label = "OK",
                        const std::string& cancel_label = "Cancel") override;
    std::optional<std::string> _ask_string(const std::string& title, const std::string& message,
                                           const std::string& default_text) override;
    std::optional<std::string> _ask_text_multiline(const std::string& title,
                                                   const std::string& message,
                                                   const std::string& default_text) override;
    void run_on_ui_thread(std::function<void()> task, double delay_seconds = 0.0) override;
    void open_url(const std::string& url) override;
    void reveal_in_file_manager(const std::filesystem::path& path) override;

  private:
    bool two_buttons(const std::string& title, const std::string& message, const std::string& first,
                     const std::string& second, bool take_focus);

    double timeout_seconds_;
    std::mutex icon_mu_;
    QPointer<QSystemTrayIcon> icon_;
    NoticeView notice_view_;
};

}  // namespace quillet
