#pragma once
// The tray: an icon in the notification area with the one menu of the program, drawn from
// the menu model, and the status line kept current by polling the dictation core. Where the
// desktop has no system tray, a small status window with the same status text and the same
// menu stands in for it, so the program stays usable.
//
// Threading: create, show and destroy on the GUI thread after the QApplication exists.
// rebuild_menu() and show_rate_limited_alert() (the TrayView members) are safe from any
// thread: the rebuild is posted to the GUI thread, the alert runs on a thread of its own.
// Menu actions run on the GUI thread; long ones (replays, dialogs answered by workers) are
// expected to start their own threads.
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/audio/audio_recorder.h"
#include "core/dictation/background.h"
#include "core/dictation/tray_status.h"
#include "core/records/history.h"
#include "core/settings/config.h"
#include "core/shell/desktop_shell.h"
#include "core/text/templates.h"
#include "core/tray/menu_model.h"

class QAction;
class QLabel;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace quillet {

class QtShell;

// Everything the tray reads and changes. References must outlive the tray.
struct TrayContext {
    Config& config;
    std::optional<std::filesystem::path> config_path;  // where save_config_key writes
    dictation::TrayStatus& status;
    AudioRecorder& recorder;
    History& history;
    TemplateStore& templates;
    DesktopShell& shell;
    dictation::ThreadStarter& threads;  // the rate-limited alert's thread
    std::filesystem::path icons_dir;    // holds appicon.png
    OsKind os = OsKind::Linux;
    std::string version;
};

class QuilletTray final : public QObject, public dictation::TrayView {
    Q_OBJECT
  public:
    using Handler = std::function<void(const tray::MenuAction&)>;

    // Registers itself as the active tray. `qt_shell`, when given, gets the tray icon for
    // its notifications once the icon exists.
    explicit QuilletTray(TrayContext context, QtShell* qt_shell = nullptr);
    ~QuilletTray() override;

    // What a click on an entry of this kind does; replaces the built-in action if any. Kinds
    // without a handler are drawn disabled. Built in: SelectLanguage, ToggleTemplates,
    // ClearHistory, Quit (Restart once set_restart is called).
    void set_handler(tray::ActionKind kind, Handler handler);
    // Restart: resets a stuck recording, calls `start_new_copy` (which arranges for a new
    // copy to start after this process ends), then quits the loop.
    void set_restart(std::function<void()> start_new_copy);

    // Shows the tray icon, or the status window when the desktop has no tray, and starts
    // the 0.5 s status poll. `force_window` shows the window even where a tray exists.
    void show(bool force_window = false);
    bool uses_status_window() const { return window_ != nullptr; }

    // TrayView: both safe from any thread.
    void rebuild_menu() override;
    void show_rate_limited_alert() override;

    // The menu as data for the current state (reads templates and history from disk).
    std::vector<tray::MenuEntry> menu_model();
    // The drawn menu (owned by the tray) and the status window (nullptr with a tray icon).
    QMenu* menu() const { return menu_.get(); }
    QWidget* status_window() const { return window_.get(); }
    QSystemTrayIcon* tray_icon() const { return icon_.get(); }
    // The state shown now (STATE_IDLE, ...); updated by the poll.
    std::string_view state() const { return state_; }
    // One pass of the status poll (the timer calls it every 0.5 s).
    void poll_status();
    // Draws the menu afresh from the model now (GUI thread only).
    void rebuild_now();

  private:
    void fill(QMenu* menu, const std::vector<tray::MenuEntry>& entries);
    void trigger(const tray::MenuAction& action);
    void set_status_text(const QString& text);
    void show_notice(const QString& title, const QString& body);
    void quit();

    TrayContext ctx_;
    QtShell* qt_shell_;
    std::map<tray::ActionKind, Handler> handlers_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::unique_ptr<QWidget> window_;
    QLabel* window_status_ = nullptr;
    QLabel* window_notice_ = nullptr;  // the last notification, in the status window
    QTimer* notice_timer_ = nullptr;
    QAction* status_action_ = nullptr;
    QTimer* poll_timer_ = nullptr;
    std::string_view state_ = dictation::STATE_IDLE;
    bool rebuild_pending_ = false;
    std::atomic<bool> alive_{true};
};

// The app icon from the icons folder, or a plain grey 64x64 square (with a warning
// "Failed to load tray icon: <path>") when it cannot be read.
QIcon load_tray_icon(const std::filesystem::path& icons_dir);

}  // namespace quillet
