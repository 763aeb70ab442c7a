// The Qt desktop shell, answered the way a user would: dialogs are found when they open and
// their buttons pressed. Also from a worker thread, and with nobody answering at all.
#include "ui/qt_shell.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QThread>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "qt_test_app.h"
#include "support/log_capture.h"

namespace quillet {
namespace {

using testing::click;
using testing::pump_until;
using testing::when_dialog_opens;

// when_dialog_opens acts on whichever modal dialog it finds, so one left open would receive the
// next test's clicks. TearDown therefore gives closing dialogs two seconds and then fails the test
// that left one behind.
class QtShellTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::qt_app(); }
    void TearDown() override {
        // Nothing may be left open for the next test.
        pump_until([] { return QApplication::activeModalWidget() == nullptr; }, 2);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
};

TEST_F(QtShellTest, YesNoIsTrueOnlyForTheFirstButton) {
    QtShell shell;
    struct Case {
        // "(close)" is a marker and not a caption: it closes the window without pressing a button,
        // which must count as a no.
        std::string press;
        bool answer;
    } cases[] = {{"Open Groq Console", true}, {"Dismiss", false}, {"(close)", false}};
    for (const auto& c : cases) {
        std::string title, text;
        bool topmost = false;
        // Set up before the question is asked, because ask_yes_no blocks this thread until the
        // dialog is answered. The captured locals are still alive then, since the callback runs
        // inside that call.
        when_dialog_opens([&](QWidget* w) {
            title = w->windowTitle().toStdString();
            text = static_cast<QMessageBox*>(w)->text().toStdString();
            // Title, text and flags are copied while the dialog is open; after the answer it may
            // be gone, so the checks below use the copies.
            topmost = w->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
            if (c.press == "(close)")
                w->close();
            else
                click(w, c.press);
        });
        EXPECT_EQ(
            shell.ask_yes_no("Shared AI is busy", "Capacity.", "Open Groq Console", "Dismiss"),
            c.answer)
            << c.press;
        EXPECT_EQ(title, "Shared AI is busy");
        EXPECT_EQ(text, "Capacity.");
        EXPECT_TRUE(topmost);
    }
    when_dialog_opens([](QWidget* w) { click(w, "OK"); });
    EXPECT_TRUE(shell._ask_ok_cancel("Delete?", "Really.", "OK", "Cancel"));
    when_dialog_opens([](QWidget* w) { click(w, "Cancel"); });
    EXPECT_FALSE(shell._ask_ok_cancel("Delete?", "Really.", "OK", "Cancel"));
}

TEST_F(QtShellTest, StringPromptTellsEmptyTextFromCancel) {
    QtShell shell;
    std::string shown_default;
    when_dialog_opens([&](QWidget* w) {
        auto* d = static_cast<QInputDialog*>(w);
        shown_default = d->textValue().toStdString();
        // Empty text confirmed with OK must come back as an optional holding "", while Cancel
        // gives nullopt; a caller can then tell "clear it" from "leave it".
        d->setTextValue("");
        click(w, "OK");
    });
    EXPECT_EQ(shell._ask_string("Name", "Template name:", "Meeting notes"),
              std::optional<std::string>(""));
    EXPECT_EQ(shown_default, "Meeting notes");

    when_dialog_opens([](QWidget* w) {
        // The three escaped bytes are one check mark in UTF-8, a character outside Latin-1, so a
        // conversion through a narrower encoding on the way in or out would show.
        static_cast<QInputDialog*>(w)->setTextValue("Für Maria \xE2\x9C\x93");
        click(w, "OK");
    });
    EXPECT_EQ(shell._ask_string("Name", "Template name:", ""), "Für Maria \xE2\x9C\x93");

    when_dialog_opens([](QWidget* w) { click(w, "Cancel"); });
    // The default text is still in the field when Cancel is pressed, and it must not be returned.
    EXPECT_EQ(shell._ask_string("Name", "Template name:", "kept?"), std::nullopt);
}

TEST_F(QtShellTest, MultilinePromptSavesWholeTextAndClosingCancels) {
    QtShell shell;
    QSize size;
    when_dialog_opens([&](QWidget* w) {
        size = w->size();
        auto* edit = w->findChild<QPlainTextEdit*>();
        ASSERT_NE(edit, nullptr);
        EXPECT_EQ(edit->toPlainText().toStdString(), "line one");
        // The text ends in a newline, and the result must still have it: the answer is not
        // trimmed.
        edit->setPlainText("line one\nline two\n");
        click(w, "Save");
    });
    EXPECT_EQ(shell._ask_text_multiline("Custom Words", "One per line.", "line one"),
              "line one\nline two\n");
    EXPECT_EQ(size, QSize(520, 320));

    when_dialog_opens([](QWidget* w) {
        // The edit is changed before closing, so nullopt shows that closing discards the text and
        // does not hand back either version.
        w->findChild<QPlainTextEdit*>()->setPlainText("changed");
        w->close();
    });
    EXPECT_EQ(shell._ask_text_multiline("Custom Words", "One per line.", "line one"), std::nullopt);
}

TEST_F(QtShellTest, AlertReturnsWhenItsButtonIsPressed) {
    QtShell shell;
    bool saw_button = false;
    when_dialog_opens([&](QWidget* w) {
        // Looked up before the click, which ends the dialog. The flag also proves that an alert
        // was shown at all; a call that returned straight away would leave it false.
        saw_button = testing::button(w, "Got it") != nullptr;
        click(w, "Got it");
    });
    shell._show_alert("Fix Quillet permissions", "Do this.", "Got it");
    EXPECT_TRUE(saw_button);
}

TEST_F(QtShellTest, WorkerThreadQuestionRunsOnTheGuiThreadAndWaits) {
    QtShell shell;
    // Atomic because the worker writes these while this thread polls them. dialog_on_gui_thread
    // can be a plain bool, as it is written and read on this thread.
    std::atomic<bool> done{false};
    std::atomic<bool> answer{false};
    bool dialog_on_gui_thread = false;
    // The worker may ask before when_dialog_opens is called below. That is no race: the dialog
    // needs this thread's event loop, which runs again in pump_until.
    std::thread worker([&] {
        answer = shell.ask_yes_no("Quillet", "From a worker?", "Yes", "No");
        done = true;
    });
    when_dialog_opens([&](QWidget* w) {
        dialog_on_gui_thread = QThread::currentThread() == qApp->thread();
        EXPECT_FALSE(done.load()) << "the worker must wait for the answer";
        click(w, "Yes");
    });
    // Events must be pumped before join(). Joining first would block the GUI thread, on which the
    // dialog the worker waits for has to open.
    EXPECT_TRUE(pump_until([&] { return done.load(); }, 10));
    worker.join();
    EXPECT_TRUE(answer.load());
    EXPECT_TRUE(dialog_on_gui_thread);

    // A text answer crosses threads intact.
    std::optional<std::string> text;
    // Reset before the second worker starts, or pump_until would see the old true and return at
    // once. `text` needs no lock, since it is read after join().
    done = false;
    std::thread worker2([&] {
        text = shell._ask_string("Key", "Paste your key:", "");
        done = true;
    });
    when_dialog_opens([](QWidget* w) {
        static_cast<QInputDialog*>(w)->setTextValue("gsk_from_worker");
        click(w, "OK");
    });
    EXPECT_TRUE(pump_until([&] { return done.load(); }, 10));
    worker2.join();
    EXPECT_EQ(text, "gsk_from_worker");
}

TEST_F(QtShellTest, UnansweredWorkerDialogTimesOutAsCancelledAndCloses) {
    // The limit applies to each question separately, here 0.3 s.
    QtShell shell(0.3);
    testing::LogCapture logs;
    std::atomic<bool> done{false};
    // Both answers start as the opposite of what a timeout must give, so a value that was left
    // untouched fails the checks.
    std::optional<std::string> text = "not yet";
    bool yes = true;
    std::thread worker([&] {
        yes = shell.ask_yes_no("Quillet", "Nobody answers", "Yes", "No");
        text = shell._ask_text_multiline("Quillet", "Nobody answers", "draft");
        done = true;
    });
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(pump_until([&] { return done.load(); }, 10));
    worker.join();
    EXPECT_FALSE(yes);
    EXPECT_EQ(text, std::nullopt);
    // Two questions run out one after the other, 300 + 300 = 600 ms. The timer starts slightly
    // after the worker, hence the lower bound of 550.
    EXPECT_GE(timer.elapsed(), 550);
    EXPECT_TRUE(logs.contains("A dialog got no answer within 0.3 s; going on as cancelled"));
    // The abandoned dialogs are taken down, not left for the user to find.
    EXPECT_TRUE(pump_until([] { return QApplication::activeModalWidget() == nullptr; }, 2));
}

TEST_F(QtShellTest, UiThreadTasksRunOnTheGuiThreadAfterTheirDelay) {
    QtShell shell;
    std::atomic<bool> ran{false};
    bool on_gui = false;
    QElapsedTimer timer;
    timer.start();
    std::thread worker([&] {
        shell.run_on_ui_thread(
            [&] {
                on_gui = QThread::currentThread() == qApp->thread();
                ran = true;
            },
            0.2);
    });
    // Joining before pumping works here, unlike with a question: run_on_ui_thread queues the task
    // and returns without waiting for it.
    worker.join();
    EXPECT_TRUE(pump_until([&] { return ran.load(); }, 5));
    EXPECT_TRUE(on_gui);
    // Ten milliseconds less than the delay asked for, because a timer may fire a little early;
    // Qt's coarse timers allow 5 percent, which is 10 of 200 ms.
    EXPECT_GE(timer.elapsed(), 190);

    // A task that throws is logged and the loop goes on.
    testing::LogCapture logs;
    // The exception must be caught around the task, since Qt does not support exceptions passing
    // through its event loop. The log line can appear only once the loop has run the task.
    shell.run_on_ui_thread([] { throw std::runtime_error("boom"); });
    EXPECT_TRUE(pump_until([&] { return logs.contains("A UI task failed: boom"); }, 5));
}

TEST_F(QtShellTest, DetachedAlertReturnsAtOnceAndStaysUp) {
    QtShell shell;
    QElapsedTimer timer;
    timer.start();
    shell.alert_detached("Quillet", "No microphone found.");
    // No events are processed between the call and this check, so nobody could have answered a
    // dialog that waited.
    EXPECT_LT(timer.elapsed(), 200);
    QMessageBox* shown = nullptr;
    EXPECT_TRUE(pump_until(
        [&] {
            // The box is not modal, so activeModalWidget would not find it. It is picked out from
            // the top-level widgets by its text.
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (box && box->isVisible() && box->text() == "No microphone found.")
                    shown = box;
            }
            return shown != nullptr;
        },
        5));
    ASSERT_NE(shown, nullptr);
    EXPECT_FALSE(shown->isModal());
    EXPECT_EQ(shown->windowTitle().toStdString(), "Quillet");
    // Closed by hand, because TearDown looks for modal dialogs and would not notice this one.
    shown->close();
}

}  // namespace
}  // namespace quillet
