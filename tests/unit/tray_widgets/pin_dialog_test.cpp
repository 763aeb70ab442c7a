// The pin dialog as a user drives it, on Qt's offscreen platform.
#include "ui/pin_dialog.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/speech/languages.h"
#include "offscreen_app.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quillet::ui {
namespace {

using Codes = std::vector<std::string>;

// Types text into a widget key by key, as the keyboard would.
void type_text(QWidget* widget, const QString& text) {
    // Each event carries key code 0 and the character as text, so a widget sees the input through
    // the event's text alone. sendEvent delivers at once and straight to the widget, so the text
    // has been taken by the time this returns, whichever widget has the focus.
    for (const QChar ch : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(widget, &press);
        QApplication::sendEvent(widget, &release);
    }
}

void show_and_settle(QWidget& widget) {
    // show() leaves layout and show events in the queue. One pass of the event loop handles them,
    // so sizes, focus and scroll ranges can be read afterwards.
    widget.show();
    QApplication::processEvents();
}

// The shown rows' codes, in order.
Codes shown_codes(const PinDialog& dialog) {
    Codes out;
    // The order comes from ALL_LANGUAGES and not from positions in the dialog, so a comparison
    // with this result checks which rows are visible, not where they are laid out.
    for (const auto& lang : languages::ALL_LANGUAGES) {
        auto* box = dialog.checkbox(std::string(lang.code));
        // isVisibleTo ignores scrolling: a row below the visible part of the list counts as shown,
        // a row hidden by the filter does not.
        if (box != nullptr && box->isVisibleTo(&dialog))
            out.emplace_back(lang.code);
    }
    return out;
}

// Runs `steps` against the modal dialog once it is showing, from the event loop.
void when_dialog_shows(std::function<void(PinDialog&)> steps) {
    // Must be called before run_pin_dialog, which returns only when the dialog has closed; the
    // timer then fires inside the dialog's own event loop. The application has to exist already,
    // since it owns the timer.
    auto* poll = new QTimer(QApplication::instance());
    QObject::connect(poll, &QTimer::timeout, poll, [poll, steps] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<PinDialog*>(w);
            if (dialog != nullptr && dialog->isVisible()) {
                // Stopped before the steps run, so a nested event loop inside them cannot start
                // them twice. Deletion is deferred because the running lambda, with its copy of
                // `steps`, belongs to the timer's connection.
                poll->stop();
                poll->deleteLater();
                steps(*dialog);
                return;
            }
        }
    });
    // There is no time limit, so each call needs a dialog that does open; a timer left over would
    // act on the next one shown.
    poll->start(10);
}

class PinDialogWidgetTest : public ::testing::Test {
  protected:
    // Qt aborts when a widget is built without a QApplication, so the fixture makes it before a
    // test body runs.
    PinDialogWidgetTest() { testing::offscreen_app(); }
    testing::TempDir dir;
};

TEST_F(PinDialogWidgetTest, LayoutFollowsTheWindowsForm) {
    // "xx" is in no language table and "en" is left out on purpose: the first must get no row, the
    // second must be ticked all the same.
    PinDialog dialog("pinned_input_languages", {"ja", "xx"});
    show_and_settle(dialog);
    EXPECT_EQ(dialog.windowTitle(), "Pin input languages");
    EXPECT_EQ(dialog.size(), QSize(460, 560));
    EXPECT_EQ(dialog.focusWidget(), dialog.search_field());

    bool three_lines = false;
    for (auto* label : dialog.findChildren<QLabel*>()) {
        if (label->text() ==
            QString::fromUtf8("Check the languages you want at the top of the menu.\n"
                              "English is always pinned. Unchecked languages are still\n"
                              "available via 'All languages \u25B8'."))
            three_lines = true;
    }
    EXPECT_TRUE(three_lines);

    // One box per known language, so the unknown code adds none.
    EXPECT_EQ(dialog.findChildren<QCheckBox*>().size(), languages::LANGUAGE_COUNT);
    EXPECT_EQ(dialog.checkbox("ja")->text(), QString::fromUtf8("日本語"));
    EXPECT_TRUE(dialog.checkbox("ja")->isChecked());
    EXPECT_TRUE(dialog.checkbox("en")->isChecked());
    EXPECT_FALSE(dialog.checkbox("en")->isEnabled());
    EXPECT_FALSE(dialog.checkbox("de")->isChecked());
    EXPECT_EQ(dialog.checkbox("xx"), nullptr);
    auto* save = dialog.findChild<QPushButton*>("save");
    auto* cancel = dialog.findChild<QPushButton*>("cancel");
    ASSERT_NE(save, nullptr);
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(save->text(), "Save");
    EXPECT_EQ(cancel->text(), "Cancel");
}

TEST_F(PinDialogWidgetTest, TypingFiltersAndHiddenTicksSurvive) {
    PinDialog dialog("pinned_output_languages", {"en"});
    show_and_settle(dialog);

    type_text(dialog.search_field(), "ja");
    // The codes az, gu and pa do not contain "ja", so the filter has to look at names as well,
    // Gujarati for example.
    EXPECT_EQ(shown_codes(dialog), (Codes{"ja", "az", "gu", "jw", "pa"}));
    dialog.checkbox("gu")->click();
    EXPECT_TRUE(dialog.checkbox("gu")->isChecked());

    dialog.search_field()->clear();
    // The spaces and capitals must not matter: " NL " finds the same row as "nl".
    type_text(dialog.search_field(), " NL ");
    EXPECT_EQ(shown_codes(dialog), Codes{"nl"});
    // The scroll range follows the layout, which is updated in the event loop. With one row left
    // everything fits, so the maximum falls to 0.
    QApplication::processEvents();
    EXPECT_EQ(dialog.findChild<QScrollArea*>()->verticalScrollBar()->maximum(), 0);
    EXPECT_FALSE(dialog.checkbox("gu")->isVisibleTo(&dialog));
    // The list is built from the ticks and not from the visible rows: "gu" is filtered out here
    // and still counts.
    EXPECT_EQ(dialog.saved_list(), (Codes{"en", "gu"}));

    dialog.search_field()->clear();
    EXPECT_EQ(shown_codes(dialog).size(), languages::LANGUAGE_COUNT);
    QApplication::processEvents();
    EXPECT_GT(dialog.findChild<QScrollArea*>()->verticalScrollBar()->maximum(), 0);

    // English cannot be unticked by a click.
    dialog.checkbox("en")->click();
    EXPECT_TRUE(dialog.checkbox("en")->isChecked());
}

// One notch of the wheel moves the list one step, wherever the pointer is in the window;
// turning the wheel away from the user scrolls up.
TEST_F(PinDialogWidgetTest, WheelScrollsTheListOneStepPerNotchAnywhere) {
    PinDialog dialog("pinned_input_languages", {"en"});
    show_and_settle(dialog);
    auto* area = dialog.findChild<QScrollArea*>();
    ASSERT_NE(area, nullptr);
    QScrollBar* bar = area->verticalScrollBar();
    // The test goes down three steps, so the range must be larger than that, or the bar would stop
    // at its end and the counts below would be wrong.
    ASSERT_GT(bar->maximum(), 3 * bar->singleStep());
    auto turn = [](QWidget* target, int notches) {
        // Qt counts 120 units for one notch, positive when the wheel turns away from the user, so
        // -2 notches are sent as -240.
        QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120 * notches),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &wheel);
    };
    // The positions add up over three targets: 0 + 2 = 2 steps, then 3, then back to 2. An event
    // handled twice on its way up the parents would show as an extra step.
    turn(dialog.search_field(), -2);  // towards the user: down
    EXPECT_EQ(bar->value(), 2 * bar->singleStep());
    turn(area->viewport(), -1);
    EXPECT_EQ(bar->value(), 3 * bar->singleStep());
    turn(&dialog, 1);
    EXPECT_EQ(bar->value(), 2 * bar->singleStep());
}

TEST_F(PinDialogWidgetTest, SaveWritesConfigAndFileThenAnswersTrue) {
    dir.write("config.json", R"({"pinned_input_languages": ["ja", "xx", "en", "vi"]})");
    Config config;
    // Config is filled by hand with the same list as the file, because nothing here loads one from
    // the other.
    config.set("pinned_input_languages", Json::array({"ja", "xx", "en", "vi"}));
    testing::LogCapture logs;

    when_dialog_shows([](PinDialog& dialog) {
        type_text(dialog.search_field(), "germ");
        dialog.checkbox("de")->click();
        // The field is not cleared first, so it now holds "germzzz", which matches no row; the
        // tick on "de" is saved from a hidden row.
        type_text(dialog.search_field(), "zzz");  // hides German again
        dialog.findChild<QPushButton*>("save")->click();
    });
    EXPECT_TRUE(run_pin_dialog(config, "pinned_input_languages", dir / "config.json"));

    // The stored order ja, xx, en, vi is not kept: "en" comes first, "xx" is dropped and the new
    // "de" is added.
    const Json expected = Json::array({"en", "vi", "ja", "de"});
    EXPECT_EQ(config.get("pinned_input_languages"), expected);
    EXPECT_EQ(Json::parse(dir.read("config.json"))["pinned_input_languages"], expected);
    EXPECT_TRUE(logs.contains(R"(pinned_input_languages updated: ["en","vi","ja","de"])"))
        << logs.all();
}

TEST_F(PinDialogWidgetTest, CancelAndCloseChangeNothing) {
    const std::string stored = R"({"pinned_output_languages": ["fr"]})";
    dir.write("config.json", stored);
    Config config;
    config.set("pinned_output_languages", Json::array({"fr"}));

    when_dialog_shows([](PinDialog& dialog) {
        dialog.checkbox("de")->click();
        dialog.findChild<QPushButton*>("cancel")->click();
    });
    EXPECT_FALSE(run_pin_dialog(config, "pinned_output_languages", dir / "config.json"));

    // Each call serves one dialog, so the second run needs its own. That run also starts from a
    // fresh dialog, in which the cancelled tick is gone.
    when_dialog_shows([](PinDialog& dialog) {
        dialog.checkbox("de")->click();
        dialog.close();
    });
    EXPECT_FALSE(run_pin_dialog(config, "pinned_output_languages", dir / "config.json"));

    EXPECT_EQ(config.get("pinned_output_languages"), Json::array({"fr"}));
    // Compared as text, so even a rewrite of the same settings with other spacing would fail.
    EXPECT_EQ(dir.read("config.json"), stored);
}

}  // namespace
}  // namespace quillet::ui
