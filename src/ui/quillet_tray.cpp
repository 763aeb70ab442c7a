#include "ui/quillet_tray.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdlib>

#include "core/util/logging.h"
#include "ui/qt_shell.h"

namespace quillet {
namespace {

using tray::ActionKind;
using tray::MenuAction;
using tray::MenuEntry;

constexpr int POLL_INTERVAL_MS = 500;
// How long a notification stays in the status window.
constexpr int NOTICE_SHOWN_MS = 15000;

const char* const RATE_LIMIT_TITLE = "Quillet \xE2\x80\x94 Shared AI is busy";
const char* const RATE_LIMIT_TEXT =
    "Our free AI service is at capacity right now. Your transcription came through, but "
    "without the custom template formatting.\n\nFor instant, unlimited use, add your own free "
    "Groq API key in Settings.\n\nOpen Groq console now?";

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Stands in for the tray icon: closing it only minimises it, since the program has no other
// way back to its menu; Quit in the menu ends the program.
class StatusWindow final : public QWidget {
  public:
    StatusWindow() { setWindowTitle("Quillet"); }

  protected:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        showMinimized();
    }
};

// A menu label as Qt shows it: a single "&" marks the next letter as the shortcut, so one
// in a dictation or a template name ("I&D", "Q&A") is doubled to show as itself.
QString label_text(const std::string& label) {
    return q(label).replace('&', QStringLiteral("&&"));
}

std::string no_tray_reason() {
    const std::string platform = QGuiApplication::platformName().toStdString();
    if (platform == "xcb") {
        const char* display = std::getenv("DISPLAY");
        return "no StatusNotifier host and no XEmbed system tray on display " +
               std::string(display ? display : "?");
    }
    return "the '" + platform + "' display platform has no system tray";
}

}  // namespace

QIcon load_tray_icon(const std::filesystem::path& icons_dir) {
    const std::filesystem::path path = icons_dir / "appicon.png";
    QPixmap pixmap;
    if (pixmap.load(QString::fromStdString(path.string())))
        return QIcon(pixmap);
    logging::get("tray")->warn("Failed to load tray icon: {}", path.string());
    QPixmap grey(64, 64);
    grey.fill(QColor(128, 128, 128));
    return QIcon(grey);
}

QuilletTray::QuilletTray(TrayContext context, QtShell* qt_shell)
    : ctx_(std::move(context)), qt_shell_(qt_shell), menu_(std::make_unique<QMenu>()) {
    // A tick in the menu must not pass for saved when the settings file refused the change.
    handlers_[ActionKind::SelectLanguage] = [this](const MenuAction& a) {
        if (!tray::select_language(ctx_.config, a.key, a.code, ctx_.config_path))
            tray::alert_setting_not_saved(ctx_.shell, "Language");
        rebuild_menu();
    };
    handlers_[ActionKind::ToggleTemplates] = [this](const MenuAction&) {
        if (!tray::toggle_templates(ctx_.config, ctx_.config_path))
            tray::alert_setting_not_saved(ctx_.shell, "Custom Prompt");
        rebuild_menu();
    };
    handlers_[ActionKind::ClearHistory] = [this](const MenuAction&) {
        ctx_.history.clear_all();
        rebuild_menu();
    };
    handlers_[ActionKind::Quit] = [this](const MenuAction&) {
        logging::get("tray")->info("Quit requested from tray menu");
        quit();
    };
    // Every open refreshes the menu, so a dictation stored while it was closed is listed.
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] { rebuild_now(); });
    connect(menu_.get(), &QMenu::aboutToHide, this, [this] {
        if (rebuild_pending_)
            QTimer::singleShot(0, this, [this] { rebuild_now(); });
    });
    poll_timer_ = new QTimer(this);
    poll_timer_->setInterval(POLL_INTERVAL_MS);
    connect(poll_timer_, &QTimer::timeout, this, [this] { poll_status(); });
    rebuild_now();
    ctx_.status.set_active_tray(this);
}

QuilletTray::~QuilletTray() {
    alive_ = false;
    ctx_.status.set_active_tray(nullptr);
    if (qt_shell_) {
        qt_shell_->set_tray_icon(nullptr);
        qt_shell_->set_notice_view(nullptr);
    }
}

void QuilletTray::set_handler(ActionKind kind, Handler handler) {
    handlers_[kind] = std::move(handler);
}

void QuilletTray::set_restart(std::function<void()> start_new_copy) {
    handlers_[ActionKind::Restart] = [this, start = std::move(start_new_copy)](const MenuAction&) {
        auto log = logging::get("tray");
        log->info("Restart requested from tray menu");
        ctx_.recorder.force_reset();
        try {
            start();
        } catch (const std::exception& e) {
            // Quitting now would leave the user with no program at all.
            log->error("Restart failed: {}", e.what());
            ctx_.shell.notify("Quillet", "Restart failed", e.what());
            return;
        }
        quit();
    };
}

void QuilletTray::show(bool force_window) {
    auto log = logging::get("tray");
    const QIcon icon = load_tray_icon(ctx_.icons_dir);
    QApplication::setWindowIcon(icon);
    const bool has_tray = QSystemTrayIcon::isSystemTrayAvailable();
    if (has_tray && !force_window) {
        icon_ = std::make_unique<QSystemTrayIcon>(icon);
        icon_->setToolTip("Quillet");
        icon_->setContextMenu(menu_.get());
        // A left click opens the same menu; desktops differ in which click they send.
        connect(icon_.get(), &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    if (reason == QSystemTrayIcon::Trigger && !menu_->isVisible())
                        menu_->popup(QCursor::pos());
                });
        icon_->show();
        if (qt_shell_)
            qt_shell_->set_tray_icon(icon_.get());
        log->info("Tray icon shown");
    } else {
        if (!has_tray)
            log->warn("No system tray found ({}); showing the status window instead",
                      no_tray_reason());
        auto window = std::make_unique<StatusWindow>();
        window->setObjectName("quillet-status-window");
        auto* layout = new QVBoxLayout(window.get());
        window_status_ = new QLabel(window.get());
        window_status_->setObjectName("status");
        QFont font = window_status_->font();
        font.setPointSizeF(font.pointSizeF() * 1.3);
        window_status_->setFont(font);
        window_status_->setAlignment(Qt::AlignCenter);
        layout->addWidget(window_status_);
        // Without a tray there are no balloons: notifications (a failed replay, a template
        // not applied) show here for a while instead of reaching the log only.
        window_notice_ = new QLabel(window.get());
        window_notice_->setObjectName("notice");
        window_notice_->setWordWrap(true);
        window_notice_->setMaximumWidth(320);
        window_notice_->hide();
        layout->addWidget(window_notice_);
        notice_timer_ = new QTimer(this);
        notice_timer_->setSingleShot(true);
        notice_timer_->setInterval(NOTICE_SHOWN_MS);
        connect(notice_timer_, &QTimer::timeout, this, [this] { window_notice_->hide(); });
        if (qt_shell_) {
            qt_shell_->set_notice_view(
                [this](const QString& title, const QString& body) { show_notice(title, body); });
        }
        auto* button = new QPushButton("Menu", window.get());
        button->setObjectName("menu-button");
        button->setMenu(menu_.get());
        layout->addWidget(button);
        window->setMinimumSize(240, 110);
        // Neither appearing nor a click on its button may take the keyboard focus from where
        // the user is typing: a replay chosen from its menu pastes into the focused window,
        // which would otherwise be this one. Its menu is used with the mouse or, while open,
        // the keyboard, as a popup grabs it.
        window->setAttribute(Qt::WA_ShowWithoutActivating);
        window->setWindowFlag(Qt::WindowDoesNotAcceptFocus);
        window_ = std::move(window);
        window_->show();
    }
    state_ = dictation::STATE_IDLE;
    set_status_text(q(std::string(dictation::status_label(state_))));
    poll_status();
    poll_timer_->start();
}

std::vector<MenuEntry> QuilletTray::menu_model() {
    auto log = logging::get("tray");
    tray::MenuInputs in{ctx_.config};
    try {
        in.templates = ctx_.templates.load_templates();
    } catch (const std::exception& e) {
        log->warn("Templates unavailable for the menu: {}", e.what());
    }
    if (ctx_.config.get_bool("history_enabled", true)) {
        try {
            for (const Json& entry : ctx_.history.get_recent()) {
                std::string raw = entry.contains("raw_text") && entry["raw_text"].is_string()
                                      ? entry["raw_text"].get<std::string>()
                                      : std::string();
                in.history.push_back({ctx_.history.format_preview(entry), raw});
            }
        } catch (const std::exception& e) {
            log->warn("History unavailable for the menu: {}", e.what());
        }
    }
    in.status_state = state_;
    in.version = ctx_.version;
    in.variant = tray::variant_for(ctx_.os);
    return tray::build_menu(in);
}

void QuilletTray::rebuild_menu() {
    // Posted, so a worker never touches widgets and a click's rebuild runs after its menu
    // has closed.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (menu_->isVisible())
                rebuild_pending_ = true;
            else
                rebuild_now();
        },
        Qt::QueuedConnection);
}

void QuilletTray::rebuild_now() {
    rebuild_pending_ = false;
    // clear() deletes the menu's own actions only. The submenus are its children and would
    // stay behind at every rebuild, each replay entry with a whole transcript in it. Later,
    // not now: a rebuild may be asked for from inside one of their actions.
    for (QMenu* sub : menu_->findChildren<QMenu*>(Qt::FindDirectChildrenOnly))
        sub->deleteLater();
    menu_->clear();
    status_action_ = nullptr;
    fill(menu_.get(), menu_model());
}

void QuilletTray::fill(QMenu* menu, const std::vector<MenuEntry>& entries) {
    for (const MenuEntry& e : entries) {
        if (e.separator) {
            menu->addSeparator();
            continue;
        }
        if (e.is_submenu()) {
            // A child of the parent menu; rebuild_now deletes it.
            QMenu* sub = menu->addMenu(label_text(e.label));
            fill(sub, e.children);
            continue;
        }
        QAction* action = menu->addAction(label_text(e.label));
        const bool handled = handlers_.count(e.action.kind) != 0;
        action->setEnabled(e.enabled && handled);
        if (e.action.kind == ActionKind::None && status_action_ == nullptr && menu == menu_.get())
            status_action_ = action;
        if (action->isEnabled()) {
            MenuAction what = e.action;
            connect(action, &QAction::triggered, this, [this, what] { trigger(what); });
        }
    }
}

void QuilletTray::trigger(const MenuAction& action) {
    auto it = handlers_.find(action.kind);
    if (it == handlers_.end())
        return;
    try {
        it->second(action);
    } catch (const std::exception& e) {
        // One failed action must not take the menu or the status display with it.
        logging::get("tray")->error("Menu action failed: {}", e.what());
    }
}

void QuilletTray::poll_status() {
    std::string_view next = dictation::status_state(ctx_.os, ctx_.status.is_transcribing(),
                                                    ctx_.recorder.is_recording());
    if (next == state_)
        return;
    state_ = next;
    set_status_text(q(std::string(dictation::status_label(state_))));
}

void QuilletTray::set_status_text(const QString& text) {
    if (status_action_)
        status_action_->setText(text);
    if (window_status_)
        window_status_->setText(text);
    if (icon_)
        icon_->setToolTip(state_ == dictation::STATE_IDLE
                              ? QString("Quillet")
                              : QString("Quillet \xE2\x80\x94 ") + text);
}

void QuilletTray::show_notice(const QString& title, const QString& body) {
    if (!window_notice_)
        return;
    window_notice_->setText(title + "\n" + body);
    window_notice_->show();
    notice_timer_->start();
}

void QuilletTray::show_rate_limited_alert() {
    DesktopShell& shell = ctx_.shell;
    const std::string url = groq_console_url(ctx_.config);
    ctx_.threads.start("rate-limit-alert", [&shell, url] {
        try {
            if (shell.ask_yes_no(RATE_LIMIT_TITLE, RATE_LIMIT_TEXT, "Yes", "No"))
                shell.open_url(url);
        } catch (const std::exception& e) {
            logging::get("tray")->warn("rate-limit popup failed: {}", e.what());
        }
    });
}

void QuilletTray::quit() {
    poll_timer_->stop();
    QCoreApplication::exit(0);
}

}  // namespace quillet
