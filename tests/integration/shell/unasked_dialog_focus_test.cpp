// A question or an alert that comes unasked (a busy cleanup service, a missing key after a
// dictation) opens while the user is typing or dictating into another window. The keyboard
// focus, and with it the paste, must stay in that window; a box the user asked for from the
// menu does take it.
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

// After gtest and Qt: Xlib's macros (None, Bool) would clash with their names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "platform/linux/x11_frontmost_window.h"
#include "support/child_process.h"
#include "ui/qt_shell.h"

namespace quillet {
namespace {

QApplication& x11_app() {
    static int argc = 1;
    static char name[] = "quillet-shell-focus-test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: tearing Qt down after the tests' static objects crashes inside Qt.
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

bool pump_until(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void pump_for(int ms) {
    pump_until([] { return false; }, ms);
}

QMessageBox* open_box(const QString& text) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box && box->isVisible() && box->text() == text) return box;
    }
    return nullptr;
}

// Runs `act` on the box showing `text` once it opens. From a timer: a question's own loop
// runs inside ours until it is answered, so a loop of ours would not get control back.
void when_box_opens(const QString& text, std::function<void(QMessageBox*)> act) {
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, text, act] {
        QMessageBox* box = open_box(text);
        if (box == nullptr) return;
        poll->stop();
        poll->deleteLater();
        act(box);
    });
    poll->start(20);
}

void press(QMessageBox* box, const QString& label) {
    for (QAbstractButton* b : box->findChildren<QAbstractButton*>()) {
        if (b->text().remove('&') == label) {
            b->click();
            return;
        }
    }
    ADD_FAILURE() << "no button " << label.toStdString();
    box->reject();
}

class UnaskedDialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under ./dev test (needs the X server)";
        x11_app();
        ASSERT_TRUE(field_.wait_for_stdout("READY", 15)) << field_.stderr_text();
        focus_field();
    }

    void focus_field() {
        std::system(
            "xdotool search --name quillet-focus-target windowactivate --sync >/dev/null 2>&1");
        ASSERT_TRUE(pump_until([&] { return focused_title() == "quillet-focus-target"; }, 5000))
            << "the text field never got the focus";
    }

    std::optional<std::string> focused_title() { return desktop_.focused_window().title; }

    // The user goes on typing (lower-case letters, through XTest): the keys must reach the
    // field.
    void type_and_expect(const std::string& keys, const std::string& field_text) {
        Display* d = XOpenDisplay(nullptr);
        ASSERT_NE(d, nullptr);
        for (char c : keys) {
            const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(std::string(1, c).c_str()));
            ASSERT_NE(code, 0) << c;
            XTestFakeKeyEvent(d, code, True, CurrentTime);
            XTestFakeKeyEvent(d, code, False, CurrentTime);
        }
        XSync(d, False);
        XCloseDisplay(d);
        EXPECT_TRUE(field_.wait_for_stdout("TEXT:" + field_text + "\n", 5))
            << "the keys went elsewhere; focus is on " << focused_title().value_or("(none)");
    }

    testing::ChildProcess field_{std::vector<std::string>{
        std::string(QUILLET_BINARY_DIR) + "/tests/text_field_window", "quillet-focus-target"}};
    X11Desktop desktop_;
    QtShell shell_{/*dialog_timeout_seconds=*/20.0};  // an unopened box fails, not hangs
};

TEST_F(UnaskedDialogs, AQuestionLeavesTheFocusWithTheApplicationInUse) {
    bool checked = false;
    when_box_opens("Open the console?", [&](QMessageBox* box) {
        pump_for(500);  // time for a window manager to hand it the focus, if it were going to
        EXPECT_EQ(focused_title(), "quillet-focus-target");
        type_and_expect("abc", "abc");
        EXPECT_TRUE(box->isVisible()) << "the question must still wait for its answer";
        press(box, "No");
        checked = true;
    });
    std::optional<bool> answer;
    std::thread asker([&] { answer = shell_.ask_yes_no("Shared AI is busy", "Open the console?"); });
    EXPECT_TRUE(pump_until([&] { return answer.has_value(); }, 30000));
    asker.join();
    EXPECT_TRUE(checked) << "the question never opened";
    EXPECT_EQ(answer, false);
}

TEST_F(UnaskedDialogs, AnAlertLeavesTheFocusWithTheApplicationInUse) {
    shell_.alert_detached("Quillet", "No API key configured.");
    QMessageBox* box = nullptr;
    ASSERT_TRUE(
        pump_until([&] { return (box = open_box("No API key configured.")) != nullptr; }, 5000));
    pump_for(500);
    EXPECT_EQ(focused_title(), "quillet-focus-target");
    type_and_expect("xyz", "xyz");
    box = open_box("No API key configured.");
    ASSERT_NE(box, nullptr);
    box->close();
}

// The other side: a box that follows a menu choice takes the focus, so the user can answer
// with the keyboard. (It also shows the test can see a box take the focus.)
TEST_F(UnaskedDialogs, ABoxTheUserAskedForTakesTheFocus) {
    bool checked = false;
    when_box_opens("Open browser?", [&](QMessageBox* box) {
        EXPECT_TRUE(pump_until([&] { return focused_title() == "Quillet key"; }, 5000))
            << "focus is on " << focused_title().value_or("(none)");
        press(box, "Cancel");
        checked = true;
    });
    std::optional<bool> answer;
    std::thread asker([&] { answer = shell_._ask_ok_cancel("Quillet key", "Open browser?"); });
    EXPECT_TRUE(pump_until([&] { return answer.has_value(); }, 30000));
    asker.join();
    EXPECT_TRUE(checked) << "the box never opened";
    EXPECT_EQ(answer, false);
}

}  // namespace
}  // namespace quillet

// fontconfig keeps the font patterns Qt's font database asks for in caches it never frees,
// and libdbus keeps the connection state Qt's desktop integration opened; the leak check at
// exit would blame both on the test. Only those libraries are excused.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
