// The API key dialog through the real Qt desktop shell, driven as a user would, on Qt's
// offscreen platform: the flow runs on a worker thread (as the tray starts it) and the
// prompts appear on the GUI thread.
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/tray/api_key_dialog.h"
#include "offscreen_app.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "ui/qt_shell.h"

namespace quillet::tray {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string OLD_KEY = "gsk_OLDOLDOLD" + std::string(39, 'o') + "TAIL";  // 56 characters

// Plays the user: each step answers the next modal dialog that opens, in order. The shell
// runs its dialogs in nested event loops on the GUI thread, so the steps run from a timer
// inside those loops.
class DialogScript {
  public:
    using Step = std::function<void(QWidget*)>;
    // Create the script on the GUI thread, before the dialogs open: the timer fires on the thread
    // it belongs to, and the nested loops there keep it going.
    explicit DialogScript(std::vector<Step> steps) : steps_(std::move(steps)) {
        QObject::connect(&poll_, &QTimer::timeout, [this] { poll(); });
        poll_.start(20);
    }
    bool finished() const { return next_ == steps_.size(); }

  private:
    void poll() {
        QWidget* w = QApplication::activeModalWidget();
        // A dialog can still be the active one on the next tick after it was answered. Comparing
        // with last_ keeps it from using up the step meant for the dialog after it.
        if (w == nullptr || !w->isVisible() || w == last_ || finished())
            return;
        // The dialog is remembered and next_ moves on before the step's body runs, so a tick that
        // arrives during the step does not run it again.
        last_ = w;
        steps_[next_++](w);
    }
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    // A QPointer turns null when its widget is deleted, so a later dialog at the same address is
    // not mistaken for the old one.
    QPointer<QWidget> last_;
    QTimer poll_;
};

void press(QWidget* dialog, const QString& label) {
    for (auto* b : dialog->findChildren<QAbstractButton*>()) {
        // Button texts may hold "&" to mark a shortcut key. text() returns a copy, so removing it
        // leaves the button unchanged.
        if (b->text().remove('&') == label) {
            b->click();
            return;
        }
    }
    ADD_FAILURE() << "no button " << label.toStdString();
    // Closing ends the dialog's nested loop, so a wrong label fails the test without leaving the
    // worker waiting for an answer.
    dialog->close();
}

// Runs the GUI event loop until the worker sets the flag or the time is up. A prompt runs its own
// loop inside processEvents(), so the time limit is looked at again only after that prompt closes.
bool pump_until(const std::atomic<bool>& flag, double seconds = 10.0) {
    QElapsedTimer timer;
    timer.start();
    while (!flag.load() && timer.elapsed() < seconds * 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return flag.load();
}

class ApiKeyShellTest : public ::testing::Test {
  protected:
    ApiKeyShellTest() {
        dir.write("config.json", Json{{"groq_api_key", OLD_KEY}}.dump());
        config.set("groq_api_key", OLD_KEY);
    }
    // A failed ASSERT leaves the test early, and destroying a std::thread that is still joinable
    // ends the process. Joining here also keeps the worker from using members that are already
    // gone.
    ~ApiKeyShellTest() override {
        if (worker.joinable())
            worker.join();
    }
    void start_dialog() {
        worker = std::thread([this] {
            run_api_key_dialog(config, shell, dir / "config.json");
            // Set last, so a test that has seen it can read the config and file without a lock.
            done = true;
        });
    }

    QApplication& app = testing::offscreen_app();  // before the shell
    testing::TempDir dir;
    Config config;
    QtShell shell{20.0};
    std::atomic<bool> done{false};
    std::thread worker;
    testing::LogCapture logs;
};

TEST_F(ApiKeyShellTest, PastedKeyIsSavedAndConfirmed) {
    // 7 + 45 + 4 = 56 characters, with a middle of repeated "n" that the log check below can look
    // for.
    const std::string new_key = "gsk_NEW" + std::string(45, 'n') + "9999";
    QString title, label, prefilled, box_title, box_text;
    bool was_input = false, was_box = false;
    // The steps run on this same thread, inside pump_until(), so they can write to these locals
    // without a lock.
    DialogScript script({
        [&](QWidget* w) {
            auto* input = qobject_cast<QInputDialog*>(w);
            was_input = input != nullptr;
            if (input == nullptr) {
                w->close();
                return;
            }
            title = input->windowTitle();
            label = input->labelText();
            prefilled = input->textValue();
            // The spaces around the key must be trimmed, since the checks below expect new_key
            // without them.
            input->setTextValue(QString::fromStdString("  " + new_key + "  "));
            press(w, "OK");
        },
        [&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            was_box = box != nullptr;
            box_title = w->windowTitle();
            box_text = box != nullptr ? box->text() : QString();
            press(w, "OK");
        },
    });
    start_dialog();
    ASSERT_TRUE(pump_until(done));

    // True only if both dialogs opened, so a missing confirmation would fail here.
    EXPECT_TRUE(script.finished());
    EXPECT_TRUE(was_input);
    EXPECT_EQ(title, "Groq API Key");
    // The mask shows the first 8 and the last 4 of the key's 56 characters.
    EXPECT_EQ(label.toStdString(),
              "Current key: gsk_OLDO...TAIL\n\nPaste a new key to replace it, or cancel.");
    EXPECT_EQ(prefilled, "");  // the stored key is never put in the field
    EXPECT_TRUE(was_box);
    EXPECT_EQ(box_title, "Quillet");
    EXPECT_EQ(box_text, "API key saved!");

    EXPECT_EQ(config.get_string("groq_api_key"), new_key);
    EXPECT_EQ(Json::parse(dir.read("config.json"))["groq_api_key"], new_key);
    EXPECT_TRUE(logs.contains("Groq API key updated"));
    // Eight "n" in a row occur only in the middle of the new key, so the log may hold its masked
    // ends but not its body.
    EXPECT_THAT(logs.all(), Not(HasSubstr("nnnnnnnn")));
}

TEST_F(ApiKeyShellTest, WrongServiceKeyIsRefusedInAnAlert) {
    QString alert_title, alert_text;
    DialogScript script({
        [](QWidget* w) {
            // The "xai-" prefix must be enough to name the other service in the alert. The flow
            // ends after that alert, with no second prompt.
            if (auto* input = qobject_cast<QInputDialog*>(w))
                input->setTextValue("xai-abcdefghijklmnop");
            press(w, "OK");
        },
        [&](QWidget* w) {
            alert_title = w->windowTitle();
            if (auto* box = qobject_cast<QMessageBox*>(w))
                alert_text = box->text();
            press(w, "OK");
        },
    });
    start_dialog();
    ASSERT_TRUE(pump_until(done));

    EXPECT_TRUE(script.finished());
    EXPECT_EQ(alert_title, "Wrong API key service");
    EXPECT_THAT(alert_text.toStdString(), HasSubstr("xAI"));
    EXPECT_EQ(config.get_string("groq_api_key"), OLD_KEY);
    EXPECT_EQ(Json::parse(dir.read("config.json"))["groq_api_key"], OLD_KEY);
}

TEST_F(ApiKeyShellTest, WithoutKeyCancelBothTimesChangesNothing) {
    // Only the key in memory is cleared. The file keeps the old one, so the last check can show
    // that cancelling writes nothing.
    config.set("groq_api_key", "");
    QString offer, prompt;
    // Turning down the browser offer does not end the flow: the key prompt still follows and needs
    // its own cancel.
    DialogScript script({
        [&](QWidget* w) {
            if (auto* box = qobject_cast<QMessageBox*>(w))
                offer = box->text();
            press(w, "Cancel");
        },
        [&](QWidget* w) {
            if (auto* input = qobject_cast<QInputDialog*>(w))
                prompt = input->labelText();
            press(w, "Cancel");
        },
    });
    start_dialog();
    ASSERT_TRUE(pump_until(done));

    EXPECT_TRUE(script.finished());
    EXPECT_EQ(offer, "Open browser to get a free Groq API key?");
    EXPECT_THAT(prompt.toStdString(), HasSubstr("You need a Groq API key to use Quillet."));
    EXPECT_EQ(config.get_string("groq_api_key"), "");
    EXPECT_EQ(Json::parse(dir.read("config.json"))["groq_api_key"], OLD_KEY);
}

}  // namespace
}  // namespace quillet::tray
