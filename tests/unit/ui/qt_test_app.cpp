#include "qt_test_app.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

namespace quillet::testing {

QApplication& qt_app() {
    static int argc = 1;
    static char name[] = "quillet-ui-test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: tearing Qt down after the tests' static objects crashes inside Qt.
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        auto* a = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return a;
    }();
    return *app;
}

bool pump_until(const std::function<bool()>& done, double seconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > seconds * 1000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void when_dialog_opens(std::function<void(QWidget*)> act, double seconds) {
    auto* poll = new QTimer(&qt_app());
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act, started, seconds] {
        QWidget* w = QApplication::activeModalWidget();
        if (w == nullptr) {
            // A question that leaves the keyboard focus alone is not modal.
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (qobject_cast<QDialog*>(top) && top->isVisible() &&
                    top->testAttribute(Qt::WA_ShowWithoutActivating))
                    w = top;
            }
        }
        if (w == nullptr || !w->isVisible()) {
            if (started->elapsed() > seconds * 1000)
                poll->deleteLater();
            return;
        }
        poll->stop();
        poll->deleteLater();
        act(w);
    });
    poll->start(20);
}

QAbstractButton* button(QWidget* w, const std::string& text) {
    for (QAbstractButton* b : w->findChildren<QAbstractButton*>()) {
        if (b->text().remove('&').toStdString() == text)
            return b;
    }
    return nullptr;
}

void click(QWidget* w, const std::string& text) {
    QAbstractButton* b = button(w, text);
    if (b == nullptr) {
        // Close the dialog anyway, or the caller would wait for an answer forever.
        ADD_FAILURE() << "no button \"" << text << "\" in the dialog";
        if (auto* d = qobject_cast<QDialog*>(w))
            d->reject();
        return;
    }
    b->click();
}

}  // namespace quillet::testing

// Qt's font database keeps fontconfig's caches until the process ends (fontconfig is never
// finalised), which LeakSanitizer reports; those are not ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
