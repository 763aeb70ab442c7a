/*
 * Puts the program's questions, alerts, notifications and open requests on the Qt GUI thread,
 * whichever thread asks. Questions go through run_dialog, which takes one function to build the
 * dialog and one to turn its closed state into an answer, and blocks the caller until that answer
 * or the time-out. The remaining calls post a closure to the application object and return at
 * once, so they can report a failure only in the log. Without an application object a question
 * yields its cancelled value, and the posted calls do nothing beyond any logging they start with.
 * The tray icon and the notice view are the only members shared between threads, and icon_mu_
 * guards both.
 */
#include "ui/qt_shell.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFontDatabase>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <chrono>
#include <condition_variable>
#include <memory>

#include "core/net/url_text.h"
#include "core/shell/shell_log.h"
#include "core/util/logging.h"

namespace quillet {
namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// A null application counts as not being on the GUI thread; callers test for that case first,
// before they post anything to it.
bool on_gui_thread() {
    return qApp != nullptr && QThread::currentThread() == qApp->thread();
}

// Dialogs stay above other windows: the program has no window of its own to sit behind.
void make_topmost(QWidget* w) {
    // Has to happen before the dialog is shown, since Qt hides a visible widget when its window
    // flags change.
    w->setWindowFlag(Qt::WindowStaysOnTopHint, true);
}

// Whether a dialog takes the keyboard focus when it opens. One the user asked for (from the
// menu) does. One that comes unasked (a busy service, a missing key after a dictation) must
// not: the user may be dictating, and the paste would land in our box instead of their
// document, with their next Enter answering it. Those are answered with the mouse.
enum class Focus { Take, Leave };

void leave_focus(QWidget* w) {
    w->setAttribute(Qt::WA_ShowWithoutActivating, true);
    w->setWindowFlag(Qt::WindowDoesNotAcceptFocus, true);
}

// Shows the dialog and waits for its result. A modal dialog is activated by the platform
// however it is flagged, so one that leaves the focus is shown without modality and waited
// for in a local loop.
int show_and_wait(QDialog* dialog, Focus focus) {
    if (focus == Focus::Take)
        return dialog->exec();
    leave_focus(dialog);
    QEventLoop loop;
    // finished carries the dialog's result code and exit takes an int, so the code that exec()
    // would have returned comes out of loop.exec() here. The connection is made before show(), so
    // no early close can be missed.
    QObject::connect(dialog, &QDialog::finished, &loop, &QEventLoop::exit);
    dialog->show();
    return loop.exec();
}

// State shared by a waiting caller and the closure on the GUI thread. Both hold it through a
// shared_ptr, because after a time-out the caller returns while the closure may still be queued or
// showing its dialog. The fields are read and written under mu.
template <class R>
struct PendingDialog {
    std::mutex mu;
    std::condition_variable cv;
    // Set in the same locked section as the answer, so a caller that sees it true also sees the
    // finished answer.
    bool done = false;
    // Set when the caller has given up; a closure that has not started by then builds no dialog.
    bool abandoned = false;
    // Refers to the dialog without owning it, and turns null when the dialog is destroyed.
    QPointer<QDialog> dialog;
    R answer{};
};

// Builds the dialog with `make`, runs it modally and turns its result into an answer with
// `read`. On the GUI thread this happens at once; elsewhere it is posted there and the
// caller waits, answering `cancelled` after the time-out (and closing the dialog).
template <class R>
R run_dialog(double timeout_seconds, std::function<QDialog*()> make,
             std::function<R(QDialog*, int)> read, R cancelled, Focus focus = Focus::Take) {
    auto log = logging::get("shell");
    if (qApp == nullptr) {
        log->warn("No UI loop: a dialog was answered as cancelled");
        return cancelled;
    }
    // Posting and waiting here would block the very loop that has to run the dialog, so it runs
    // directly. The time-out does not apply on this path.
    if (on_gui_thread()) {
        std::unique_ptr<QDialog> dialog(make());
        int code = show_and_wait(dialog.get(), focus);
        // The dialog must still exist here, as `read` looks at its buttons or text; the unique_ptr
        // deletes it after the return value is made.
        return read(dialog.get(), code);
    }
    auto pending = std::make_shared<PendingDialog<R>>();
    // The closure takes its captures by value, since it can outlive this call's stack frame after
    // a time-out.
    QMetaObject::invokeMethod(
        qApp,
        [pending, make, read, focus] {
            {
                std::lock_guard lock(pending->mu);
                if (pending->abandoned)
                    return;
            }
            std::unique_ptr<QDialog> dialog(make());
            {
                std::lock_guard lock(pending->mu);
                pending->dialog = dialog.get();
            }
            int code = show_and_wait(dialog.get(), focus);
            // Read before taking the lock, so the user's answer is extracted without holding up
            // the waiting thread's time-out.
            R answer = read(dialog.get(), code);
            std::lock_guard lock(pending->mu);
            pending->answer = std::move(answer);
            pending->done = true;
            pending->dialog = nullptr;
            pending->cv.notify_all();
        },
        Qt::QueuedConnection);

    std::unique_lock lock(pending->mu);
    // The closure may have finished before this line; the predicate is tested before the first
    // sleep, so that notification is not lost. The time counts from here and includes any wait in
    // the GUI queue: if the loop is busy for 10 s first, the user has 10 s less to answer.
    bool answered = pending->cv.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                                         [&] { return pending->done; });
    if (answered)
        return pending->answer;
    pending->abandoned = true;
    QPointer<QDialog> open = pending->dialog;
    // Released before logging and posting, so the GUI thread can store a late answer meanwhile.
    // Nobody reads that answer: the caller already goes on with `cancelled`.
    lock.unlock();
    log->warn("A dialog got no answer within {:g} s; going on as cancelled", timeout_seconds);
    // Widgets may be touched on the GUI thread only, so the close is posted too. The dialog's
    // nested loop delivers it, and reject() then ends that loop. If the user closed the dialog in
    // the meantime, `open` is null and nothing happens.
    QMetaObject::invokeMethod(
        qApp,
        [open] {
            if (open)
                open->reject();
        },
        Qt::QueuedConnection);
    return cancelled;
}

// The box has no parent, so whoever receives it must arrange its deletion: run_dialog holds it in
// a unique_ptr, alert_detached sets it to delete itself on close.
QMessageBox* message_box(QMessageBox::Icon icon, const std::string& title,
                         const std::string& message) {
    auto* box = new QMessageBox(icon, q(title), q(message));
    make_topmost(box);
    return box;
}

// The multi-line text prompt: label wrapped at 480 px, an editor, "Save" and "Cancel".
QDialog* multiline_dialog(const std::string& title, const std::string& message,
                          const std::string& default_text) {
    auto* dialog = new QDialog;
    dialog->setWindowTitle(q(title));
    make_topmost(dialog);
    dialog->resize(520, 320);
    auto* layout = new QVBoxLayout(dialog);
    auto* label = new QLabel(q(message), dialog);
    label->setWordWrap(true);
    label->setMaximumWidth(480);
    layout->addWidget(label);
    auto* edit = new QPlainTextEdit(dialog);
    // _ask_text_multiline finds the editor by this name when it reads the result; the two must
    // stay the same.
    edit->setObjectName("text");
    edit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    edit->setPlainText(q(default_text));
    // The stretch of 1 gives the editor the extra height when the dialog grows.
    layout->addWidget(edit, 1);
    auto* buttons = new QDialogButtonBox(dialog);
    buttons->addButton("Save", QDialogButtonBox::AcceptRole);
    buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    edit->setFocus();
    return dialog;
}

}  // namespace

QtShell::QtShell(double dialog_timeout_seconds) : timeout_seconds_(dialog_timeout_seconds) {}

// The icon stays the caller's. It is held by a QPointer, so an icon deleted elsewhere reads as
// null in notify.
void QtShell::set_tray_icon(QSystemTrayIcon* icon) {
    std::lock_guard lock(icon_mu_);
    icon_ = icon;
}

void QtShell::set_notice_view(NoticeView show) {
    std::lock_guard lock(icon_mu_);
    notice_view_ = std::move(show);
}

void QtShell::notify(const std::string& title, const std::string& subtitle,
                     const std::string& message) {
    // Logged first, so a notification leaves a trace even when nothing can display it.
    shell_log::notification(title, subtitle, message);
    if (qApp == nullptr)
        return;
    // The balloon has a title and a body only, so a subtitle leads the body.
    QString body = subtitle.empty() ? q(message) : q(subtitle) + "\n" + q(message);
    QMetaObject::invokeMethod(
        qApp,
        [this, t = q(title), body] {
            QPointer<QSystemTrayIcon> icon;
            NoticeView view;
            {
                // Both are copied and the lock is released before either is used: a view that
                // called set_notice_view would otherwise deadlock on this mutex.
                std::lock_guard lock(icon_mu_);
                icon = icon_;
                view = notice_view_;
            }
            // The balloon wins when the icon is visible and the desktop supports messages;
            // otherwise the view gets the text, and with neither the log entry is all there is.
            // The 6000 is the display time in milliseconds.
            if (icon && icon->isVisible() && QSystemTrayIcon::supportsMessages())
                icon->showMessage(t, body, QSystemTrayIcon::Information, 6000);
            else if (view)
                view(t, body);
        },
        Qt::QueuedConnection);
}

void QtShell::alert_detached(const std::string& title, const std::string& message) {
    shell_log::alert(title, message);
    if (qApp == nullptr)
        return;
    QMetaObject::invokeMethod(
        qApp,
        [title, message] {
            QMessageBox* box = message_box(QMessageBox::Information, title, message);
            // Nobody waits for this box or keeps a pointer to it, so closing it must free it.
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setStandardButtons(QMessageBox::Ok);
            box->setModal(false);
            leave_focus(box);
            box->show();
        },
        Qt::QueuedConnection);
}

// The answer is discarded: the call returns when the box is closed or the time-out passes, and the
// caller cannot tell which.
void QtShell::_show_alert(const std::string& title, const std::string& message,
                          const std::string& button) {
    run_dialog<bool>(
        timeout_seconds_,
        [=]() -> QDialog* {
            QMessageBox* box = message_box(QMessageBox::Information, title, message);
            box->addButton(q(button), QMessageBox::AcceptRole);
            return box;
        },
        [](QDialog*, int) { return true; }, false);
}

bool QtShell::two_buttons(const std::string& title, const std::string& message,
                          const std::string& first, const std::string& second,
                          bool take_focus) {
    return run_dialog<bool>(
        timeout_seconds_,
        [=]() -> QDialog* {
            QMessageBox* box = message_box(QMessageBox::Question, title, message);
            QPushButton* yes = box->addButton(q(first), QMessageBox::AcceptRole);
            QPushButton* no = box->addButton(q(second), QMessageBox::RejectRole);
            // Enter picks the first button, and Escape or closing the window picks the second.
            box->setDefaultButton(yes);
            box->setEscapeButton(no);
            return box;
        },
        [](QDialog* d, int) {
            // The result code of a message box with custom buttons does not tell which was chosen,
            // so the clicked button's role decides. A box closed by the time-out has no clicked
            // button and counts as the second answer.
            auto* box = static_cast<QMessageBox*>(d);
            return box->clickedButton() != nullptr &&
                   box->buttonRole(box->clickedButton()) == QMessageBox::AcceptRole;
        },
        false, take_focus ? Focus::Take : Focus::Leave);
}

bool QtShell::ask_yes_no(const std::string& title, const std::string& message,
                         const std::string& yes_label, const std::string& no_label) {
    return two_buttons(title, message, yes_label, no_label, /*take_focus=*/false);
}

bool QtShell::_ask_ok_cancel(const std::string& title, const std::string& message,
                             const std::string& ok_label, const std::string& cancel_label) {
    return two_buttons(title, message, ok_label, cancel_label, /*take_focus=*/true);
}

std::optional<std::string> QtShell::_ask_string(const std::string& title,
                                                const std::string& message,
                                                const std::string& default_text) {
    return run_dialog<std::optional<std::string>>(
        timeout_seconds_,
        [=]() -> QDialog* {
            auto* dialog = new QInputDialog;
            make_topmost(dialog);
            dialog->setWindowTitle(q(title));
            dialog->setLabelText(q(message));
            dialog->setInputMode(QInputDialog::TextInput);
            dialog->setTextValue(q(default_text));
            dialog->setOkButtonText("OK");
            dialog->setCancelButtonText("Cancel");
            return dialog;
        },
        [](QDialog* d, int code) -> std::optional<std::string> {
            // Cancelling gives nullopt, while accepting an empty field gives an empty string;
            // callers can tell the two apart.
            if (code != QDialog::Accepted)
                return std::nullopt;
            return static_cast<QInputDialog*>(d)->textValue().toStdString();
        },
        std::nullopt);
}

std::optional<std::string> QtShell::_ask_text_multiline(const std::string& title,
                                                        const std::string& message,
                                                        const std::string& default_text) {
    return run_dialog<std::optional<std::string>>(
        timeout_seconds_, [=] { return multiline_dialog(title, message, default_text); },
        [](QDialog* d, int code) -> std::optional<std::string> {
            if (code != QDialog::Accepted)
                return std::nullopt;
            // The text is taken as typed, line breaks included, and nullopt again means cancelled
            // rather than empty.
            return d->findChild<QPlainTextEdit*>("text")->toPlainText().toStdString();
        },
        std::nullopt);
}

void QtShell::run_on_ui_thread(std::function<void()> task, double delay_seconds) {
    if (qApp == nullptr)
        return;
    // Rounds to the nearest millisecond: 0.0006 s becomes 0.6 + 0.5 = 1.1, cut to 1, and 0.0004 s
    // becomes 0. Zero and negative delays give 0, which still goes through the event loop, so the
    // task never runs inside this call.
    int delay_ms = delay_seconds > 0 ? static_cast<int>(delay_seconds * 1000.0 + 0.5) : 0;
    // Qt does not support exceptions thrown through its event loop, so a standard exception from
    // the task is caught and logged here.
    auto guarded = [task = std::move(task)] {
        try {
            task();
        } catch (const std::exception& e) {
            logging::get("shell")->warn("A UI task failed: {}", e.what());
        }
    };
    // The timer must be created on the GUI thread, so the delay starts there.
    QMetaObject::invokeMethod(
        qApp, [guarded, delay_ms] { QTimer::singleShot(delay_ms, qApp, guarded); },
        Qt::QueuedConnection);
}

void QtShell::open_url(const std::string& url) {
    if (qApp == nullptr)
        return;
    QMetaObject::invokeMethod(
        qApp,
        [url] {
            if (!QDesktopServices::openUrl(QUrl(q(url))))
                logging::get("shell")->warn("Could not open {} in the browser",
                                            net::url_for_display(url));
        },
        Qt::QueuedConnection);
}

void QtShell::reveal_in_file_manager(const std::filesystem::path& path) {
    if (qApp == nullptr)
        return;
    // Desktop file managers have no common "select this file" request, so the folder opens.
    std::error_code ec;
    // With the error code, a path that is missing or cannot be examined counts as not a directory
    // instead of throwing, so its parent is opened: /tmp/q/log.txt opens /tmp/q, whether or not
    // the file exists.
    std::filesystem::path folder =
        std::filesystem::is_directory(path, ec) ? path : path.parent_path();
    QMetaObject::invokeMethod(
        qApp,
        [folder] {
            if (!QDesktopServices::openUrl(
                    QUrl::fromLocalFile(QString::fromStdString(folder.string()))))
                logging::get("shell")->warn("Could not show {} in the file manager",
                                            folder.string());
        },
        Qt::QueuedConnection);
}

}  // namespace quillet
