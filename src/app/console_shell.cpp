#include "app/console_shell.h"

#include <QCoreApplication>
#include <QTimer>

#include "core/net/url_text.h"
#include "core/shell/shell_log.h"
#include "core/util/logging.h"

namespace quillet::app {

void ConsoleShell::notify(const std::string& title, const std::string& subtitle,
                          const std::string& message) {
    shell_log::notification(title, subtitle, message);
}

void ConsoleShell::alert_detached(const std::string& title, const std::string& message) {
    shell_log::alert(title, message);
}

void ConsoleShell::_show_alert(const std::string& title, const std::string& message,
                               const std::string&) {
    alert_detached(title, message);
}

namespace {
void cannot_ask(const std::string& title) {
    logging::get()->warn("No display to ask \"{}\"; treated as cancelled", title);
}
}  // namespace

bool ConsoleShell::ask_yes_no(const std::string& title, const std::string&, const std::string&,
                              const std::string&) {
    cannot_ask(title);
    return false;
}

bool ConsoleShell::_ask_ok_cancel(const std::string& title, const std::string&,
                                  const std::string&, const std::string&) {
    cannot_ask(title);
    return false;
}

std::optional<std::string> ConsoleShell::_ask_string(const std::string& title,
                                                     const std::string&, const std::string&) {
    cannot_ask(title);
    return std::nullopt;
}

std::optional<std::string> ConsoleShell::_ask_text_multiline(const std::string& title,
                                                             const std::string&,
                                                             const std::string&) {
    cannot_ask(title);
    return std::nullopt;
}

void ConsoleShell::run_on_ui_thread(std::function<void()> task, double delay_seconds) {
    auto* app = QCoreApplication::instance();
    if (app == nullptr) return;
    // The timer must be started on the loop's own thread; callers may be workers.
    const int ms = static_cast<int>(delay_seconds * 1000);
    QMetaObject::invokeMethod(
        app, [app, ms, task = std::move(task)] { QTimer::singleShot(ms, app, task); },
        Qt::QueuedConnection);
}

void ConsoleShell::open_url(const std::string& url) {
    logging::get()->info("Open in a browser: {}", net::url_for_display(url));
}

void ConsoleShell::reveal_in_file_manager(const std::filesystem::path& path) {
    logging::get()->info("File: {}", path.string());
}

}  // namespace quillet::app
