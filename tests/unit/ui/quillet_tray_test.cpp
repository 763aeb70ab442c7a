// The tray on Qt's offscreen platform, which has no system tray: the status window stands in,
// and the menu it opens is the one drawn from the model. Clicks are QAction triggers.
#include "ui/quillet_tray.h"
#include "ui/qt_shell.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <thread>

#include <gtest/gtest.h>

#include "qt_test_app.h"
#include "support/dictation_fakes.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/settings_dir.h"

namespace quillet {
namespace {

using testing::pump_until;
using tray::ActionKind;

std::vector<std::string> texts(const QMenu* menu) {
    // Separators become "---", so comparing with an expected list checks the grouping of the
    // entries along with their order. Texts are as Qt stores them, with "&" still doubled.
    std::vector<std::string> out;
    for (QAction* a : menu->actions())
        out.push_back(a->isSeparator() ? "---" : a->text().toStdString());
    return out;
}

QAction* action(const QMenu* menu, const std::string& text) {
    // The match is exact, including the leading spaces and check marks that show an entry's state.
    // `menu` must not be null; an entry that is not there gives null.
    for (QAction* a : menu->actions())
        if (a->text().toStdString() == text)
            return a;
    return nullptr;
}

// Runs the application loop as the program does; a loop that no one ends stops after
// `max_ms` with status 99, so a hang fails the test instead of blocking it.
int run_loop(int max_ms) {
    // The guard is local, so once the loop has ended it is destroyed and cannot stop the loop of a
    // later test.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(max_ms);
    return QApplication::exec();
}

// Null means either that the entry is missing or that it has no submenu.
QMenu* submenu(const QMenu* menu, const std::string& text) {
    QAction* a = action(menu, text);
    return a ? a->menu() : nullptr;
}

// The tray works on the fixture's own config, status, recorder and history, so a test changes
// those and watches the menu, or triggers an entry and reads them back. A tray made in a test body
// is destroyed before these members.
class TrayTest : public ::testing::Test {
  protected:
    TrayTest() : recorder(clock), history(settings.dir / "data" / "history.json", clock) {
        testing::qt_app();
        // The settings are written to disk and then loaded, so file and memory agree at the start
        // and a later difference comes from the tray.
        settings.write_config(R"({"language": "en", "hotkey": "alt_r"})");
        config = settings.load();
    }

    // Without an argument the tray saves to the settings folder's own file; a test passes another
    // path to make saving fail. Platform and version are fixed, so the menu texts do not depend on
    // where the tests run.
    std::unique_ptr<QuilletTray> make_tray(std::optional<std::filesystem::path> config_path = {}) {
        auto t = std::make_unique<QuilletTray>(TrayContext{
            config, config_path.value_or(settings.config_path()), status, recorder, history,
            *settings.templates, shell, threads, settings.dir / "icons", OsKind::Linux, "2.0.2"});
        return t;
    }

    // The order matters: members are built from top to bottom, and recorder and history take the
    // clock, history also the folder in settings, in their initialisers.
    testing::SettingsDir settings;
    testing::FakeClock clock;
    testing::FakeRecorder recorder;
    History history;
    Config config;
    dictation::TrayStatus status;
    testing::RecordingShell shell;
    testing::JoiningThreads threads;
};

TEST_F(TrayTest, WithoutASystemTrayTheStatusWindowShowsStatusAndMenu) {
    // The capture starts before the tray is made, so that lines logged during construction and
    // show() are both caught.
    testing::LogCapture logs;
    auto tray = make_tray();
    tray->show();
    ASSERT_TRUE(tray->uses_status_window());
    EXPECT_EQ(tray->tray_icon(), nullptr);
    QWidget* window = tray->status_window();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle().toStdString(), "Quillet");
    EXPECT_TRUE(
        logs.contains("No system tray found (the 'offscreen' display platform has no "
                      "system tray); showing the status window instead"));
    // No icon file in the folder: the grey stand-in, with a warning.
    EXPECT_TRUE(logs.contains("Failed to load tray icon: " +
                              (settings.dir / "icons" / "appicon.png").string()));
    auto* label = window->findChild<QLabel*>("status");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text().toStdString(), "Ready");
    auto* button = window->findChild<QPushButton*>("menu-button");
    ASSERT_NE(button, nullptr);
    // The button opens the very menu that tray->menu() returns, so checks on that one hold for
    // what the user sees.
    EXPECT_EQ(button->menu(), tray->menu());

    // The complete list, so an entry added, lost or moved fails here. The status row is the fifth,
    // at index 4.
    EXPECT_EQ(texts(tray->menu()),
              (std::vector<std::string>{
                  "About Quillet v2.0.2", "Privacy Audit\u2026", "Pair Phone Companion\u2026",
                  "Rotate Companion Token", "Ready", "---", "Groq API Key\u2026",
                  "Custom Words\u2026", "Custom Prompt\u2026", "Local mode settings\u2026",
                  "Procedure Defaults\u2026", "  \u2713 General Cleanup", "Speak in: English",
                  "Translate to: Off", "Recent Dictations", "---", "Restart", "Quit"}));
    // Later dialogs and entries without a handler yet are drawn disabled.
    EXPECT_FALSE(action(tray->menu(), "About Quillet v2.0.2")->isEnabled());
    EXPECT_FALSE(action(tray->menu(), "Ready")->isEnabled());
    EXPECT_FALSE(action(tray->menu(), "Groq API Key\u2026")->isEnabled());
    // Restart is disabled because set_restart has not been called; the restart tests call it and
    // then rebuild.
    EXPECT_FALSE(action(tray->menu(), "Restart")->isEnabled());
    EXPECT_TRUE(action(tray->menu(), "Quit")->isEnabled());
    EXPECT_TRUE(action(tray->menu(), "  \u2713 General Cleanup")->isEnabled());

    int calls = 0;
    tray->set_handler(ActionKind::ApiKey, [&](const tray::MenuAction&) { ++calls; });
    // The entry was drawn disabled while it had no handler. Drawing the menu again picks the
    // handler up, and the entry is then looked up anew because a rebuild replaces what was there.
    tray->rebuild_now();
    QAction* key = action(tray->menu(), "Groq API Key\u2026");
    ASSERT_TRUE(key->isEnabled());
    key->trigger();
    EXPECT_EQ(calls, 1);
}

TEST_F(TrayTest, StatusPollFollowsRecorderAndTranscribingWithRecordingFirst) {
    auto tray = make_tray();
    tray->show(true);
    auto* label = tray->status_window()->findChild<QLabel*>("status");
    // The cases run on from one another without a fresh tray. The second has both flags set and
    // expects "Recording...", so recording goes before transcribing.
    struct Case {
        bool recording, transcribing;
        std::string text;
    } cases[] = {{true, false, "Recording..."},
                 {true, true, "Recording..."},
                 {false, true, "Transcribing..."},
                 {false, false, "Ready"}};
    for (const auto& c : cases) {
        if (c.recording)
            recorder.begin_recording_at(clock.monotonic());
        else
            recorder.force_reset();
        status.set_transcribing(c.transcribing);
        // The real timer, not a direct call: the display is at most one period behind.
        EXPECT_TRUE(pump_until([&] { return label->text().toStdString() == c.text; }, 2))
            << c.text << " shown: " << label->text().toStdString();
        // Index 4 is the status row, which must change together with the label in the window.
        EXPECT_EQ(texts(tray->menu()).at(4), c.text);
    }
}

TEST_F(TrayTest, PickingALanguageWritesConfigAndRedrawsTheMenu) {
    testing::LogCapture logs;
    auto tray = make_tray();
    tray->show(true);
    QMenu* speak = submenu(tray->menu(), "Speak in: English");
    ASSERT_NE(speak, nullptr);
    QMenu* all = submenu(speak, "All languages");
    ASSERT_NE(all, nullptr);
    // Three spaces stand where the current language has its check mark, so this text also proves
    // that German was not yet chosen.
    QAction* german = action(all, "   Deutsch");
    ASSERT_NE(german, nullptr);
    german->trigger();

    // trigger() runs the handler before it returns, so memory and file can be checked at once;
    // only the redrawn menu has to be waited for.
    EXPECT_EQ(config.get_string("language"), "de");
    EXPECT_EQ(settings.config_file()["language"], "de");
    // A setting the menu did not touch must survive the write: the file is updated and not
    // replaced by the one new value.
    EXPECT_EQ(settings.config_file()["hotkey"], "alt_r");
    EXPECT_TRUE(logs.contains("language set to: de"));
    EXPECT_TRUE(
        pump_until([&] { return submenu(tray->menu(), "Speak in: Deutsch") != nullptr; }, 2));
    // Looked up from the top again, since `speak` and `all` point into the menu as it was before
    // the redraw.
    QMenu* again = submenu(submenu(tray->menu(), "Speak in: Deutsch"), "All languages");
    EXPECT_NE(action(again, "\u2713 Deutsch"), nullptr);

    QMenu* out = submenu(tray->menu(), "Translate to: Off");
    ASSERT_NE(out, nullptr);
    action(out, "   English")->trigger();
    EXPECT_EQ(settings.config_file()["output_language"], "en");
    EXPECT_TRUE(
        pump_until([&] { return submenu(tray->menu(), "Translate to: English") != nullptr; }, 2));
}

TEST_F(TrayTest, TemplateToggleFlipsTheSettingAndItsLabel) {
    testing::LogCapture logs;
    auto tray = make_tray();
    tray->show(true);
    action(tray->menu(), "  \u2713 General Cleanup")->trigger();
    // The fallback is the opposite of the expected value, so a key that was not set at all fails.
    // The same goes for the check after switching back on.
    EXPECT_FALSE(config.get_bool("templates_enabled", true));
    EXPECT_EQ(settings.config_file()["templates_enabled"], false);
    EXPECT_TRUE(logs.contains("Custom prompt disabled"));
    // ASSERT and not EXPECT, because the next step calls trigger() on the entry and needs it to
    // exist.
    ASSERT_TRUE(pump_until(
        [&] { return action(tray->menu(), "  \u2717 Custom Prompt Off") != nullptr; }, 2));
    action(tray->menu(), "  \u2717 Custom Prompt Off")->trigger();
    EXPECT_TRUE(config.get_bool("templates_enabled", false));
    EXPECT_TRUE(logs.contains("Custom prompt enabled"));
}

// When the settings file cannot take the change, the menu still shows it (it is in use) but
// the user is told it will not survive a quit; a saved change shows no alert.
TEST_F(TrayTest, MenuChoicesThatCouldNotBeSavedSaySo) {
    auto saved = make_tray();
    saved->show(true);
    action(saved->menu(), "  \u2713 General Cleanup")->trigger();
    EXPECT_TRUE(shell.calls().empty());
    // The first tray goes before the second is made, as both would work on the same config and
    // status. Its toggle stays behind in config: templates are now off.
    saved.reset();

    // The folder "missing" is not created, so the settings file cannot be written there.
    auto tray = make_tray(settings.dir / "missing" / "config.json");
    tray->show(true);
    action(submenu(submenu(tray->menu(), "Speak in: English"), "All languages"), "   Deutsch")
        ->trigger();
    EXPECT_EQ(config.get_string("language"), "de");
    // The label says "Off" because of the first tray's toggle, so the click below switches
    // templates back on. The second choice that fails to save is thus a change as well.
    ASSERT_TRUE(pump_until(
        [&] { return action(tray->menu(), "  \u2717 Custom Prompt Off") != nullptr; }, 2));
    action(tray->menu(), "  \u2717 Custom Prompt Off")->trigger();

    auto calls = shell.calls();
    // One alert for each failed save, in the order of the clicks: the language first, then the
    // prompt.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, "alert");
    EXPECT_EQ(calls[0].title, "Language");
    EXPECT_NE(calls[0].message.find("will be lost when Quillet quits"), std::string::npos);
    EXPECT_EQ(calls[1].title, "Custom Prompt");
}

TEST_F(TrayTest, RefreshFromAWorkerListsTheNewDictationAndClearAllEmptiesIt) {
    auto tray = make_tray();
    tray->show(true);
    EXPECT_EQ(texts(submenu(tray->menu(), "Recent Dictations")),
              (std::vector<std::string>{"(empty \u2014 start dictating)"}));
    // The worker changes the history and then asks for a refresh. It does not touch the menu,
    // which may be changed on the GUI thread only.
    std::thread worker([&] {
        history.add_entry("please send the quarterly numbers to Anna today");
        status.request_menu_refresh();
    });
    // Joining first is fine because the request does not wait for the redraw; that happens in the
    // pump below.
    worker.join();
    ASSERT_TRUE(pump_until(
        [&] {
            QMenu* recent = submenu(tray->menu(), "Recent Dictations");
            // Three rows for one dictation: the entry at index 0, one row between, and "Clear all"
            // at index 2. The empty menu had a single row, so the count tells the two apart.
            return recent && recent->actions().size() == 3;
        },
        2));
    QMenu* recent = submenu(tray->menu(), "Recent Dictations");
    EXPECT_EQ(texts(recent).at(0), history.format_preview(history.get_recent().at(0)));
    EXPECT_EQ(texts(recent).at(2), "Clear all");

    // A replay handler gets the raw text, not the preview.
    std::string replayed;
    tray->set_handler(ActionKind::ReplayHistory,
                      [&](const tray::MenuAction& a) { replayed = a.text; });
    tray->rebuild_now();
    submenu(tray->menu(), "Recent Dictations")->actions().at(0)->trigger();
    EXPECT_EQ(replayed, "please send the quarterly numbers to Anna today");

    // The history is empty as soon as trigger() returns, while the menu follows once the event
    // loop has run.
    action(submenu(tray->menu(), "Recent Dictations"), "Clear all")->trigger();
    EXPECT_TRUE(history.get_recent().empty());
    EXPECT_TRUE(pump_until(
        [&] {
            return texts(submenu(tray->menu(), "Recent Dictations")) ==
                   std::vector<std::string>{"(empty \u2014 start dictating)"};
        },
        2));
}

// Every rebuild (each dictation, each menu opening) makes new submenus; the old ones, with
// the transcripts in their replay entries, must go, or a program that runs for days grows
// without end and keeps cleared dictations in memory.
TEST_F(TrayTest, RebuildsReplaceTheSubmenusRatherThanPilingThemUp) {
    // Added before the tray is made, so the first count already includes a submenu with a real
    // entry.
    history.add_entry("please send the quarterly numbers to Anna today");
    auto tray = make_tray();
    tray->show(true);
    auto submenus = [&] {
        // Objects given to deleteLater stay until their event is handled, and a plain test body
        // does not return to the event loop. Sending those events here removes old submenus that
        // are merely waiting, so that only the ones really kept are counted.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return tray->menu()->findChildren<QMenu*>().size();
    };
    const auto after_first = submenus();
    ASSERT_GE(after_first, 3);  // languages, translation, recent dictations
    // Five rounds make a leak plain: one submenu left behind each time would raise the count by 5.
    for (int i = 0; i < 5; ++i) tray->rebuild_now();
    EXPECT_EQ(submenus(), after_first);
}

// A dictation or a template name with "&" in it shows as written: a single "&" in a Qt label
// would turn the next letter into an underlined shortcut and vanish.
TEST_F(TrayTest, AnAmpersandInADictationShowsAsWritten) {
    history.add_entry("abscess drained, I&D done, Q&A with the patient after");
    auto tray = make_tray();
    tray->show(true);
    QMenu* recent = submenu(tray->menu(), "Recent Dictations");
    ASSERT_NE(recent, nullptr);
    QAction* entry = recent->actions().at(0);
    // mnemonic() finds the shortcut that a single "&" would create. Empty means that each "&" in
    // the label is doubled, which Qt draws as one.
    EXPECT_TRUE(QKeySequence::mnemonic(entry->text()).isEmpty()) << entry->text().toStdString();
    EXPECT_NE(entry->text().toStdString().find("I&&D"), std::string::npos);
}

// Without a tray there are no balloons; a notification (a failed replay, say) shows in the
// status window instead of reaching the log only.
TEST_F(TrayTest, WithoutATrayNotificationsShowInTheStatusWindow) {
    // A real QtShell and not the recording one, as the notification has to travel from the shell
    // to the tray. It is declared first, so it outlives the tray that refers to it.
    QtShell qt_shell;
    QuilletTray tray(TrayContext{config, settings.config_path(), status, recorder, history,
                                 *settings.templates, qt_shell, threads, settings.dir / "icons",
                                 OsKind::Linux, "2.0.2"},
                     &qt_shell);
    tray.show(true);
    auto* notice = tray.status_window()->findChild<QLabel*>("notice");
    ASSERT_NE(notice, nullptr);
    // Hidden until there is something to say, so its becoming visible below is the effect of the
    // notification.
    EXPECT_FALSE(notice->isVisible());
    // Sent from a worker because failures may be reported from there; the label has to be updated
    // on the GUI thread, so the text appears only once events are pumped.
    std::thread worker([&] {
        qt_shell.notify("Replay failed", "Could not reach the Quillet proxy.",
                        "connection refused");
    });
    worker.join();
    ASSERT_TRUE(pump_until([&] { return notice->isVisible(); }, 2));
    const std::string text = notice->text().toStdString();
    for (const char* part : {"Replay failed", "Could not reach the Quillet proxy.",
                             "connection refused"})
        EXPECT_NE(text.find(part), std::string::npos) << text;
}

TEST_F(TrayTest, HistoryDisabledHidesTheSubmenu) {
    // Set before the tray is made: the menu is drawn during construction, which is why the check
    // needs no show().
    config.set("history_enabled", false);
    auto tray = make_tray();
    EXPECT_EQ(submenu(tray->menu(), "Recent Dictations"), nullptr);
}

TEST_F(TrayTest, QuitEndsTheLoopWithStatusZero) {
    testing::LogCapture logs;
    auto tray = make_tray();
    tray->show(true);
    // The click is queued to happen inside the loop. Qt ignores a quit that comes before exec(),
    // so triggering the entry directly would leave the loop running until the guard ends it with
    // 99.
    QTimer::singleShot(0, [&] { action(tray->menu(), "Quit")->trigger(); });
    EXPECT_EQ(run_loop(10000), 0);
    EXPECT_TRUE(logs.contains("Quit requested from tray menu"));
}

TEST_F(TrayTest, RestartResetsAStuckRecordingBeforeTheNewCopyThenQuits) {
    testing::LogCapture logs;
    auto tray = make_tray();
    tray->show(true);
    recorder.begin_recording_at(clock.monotonic());
    // Starts as true, so the check below also fails if the restart function is never called.
    bool recording_when_started = true;
    int starts = 0;
    tray->set_restart([&] {
        // Sampled at the moment the new copy would start, which proves the order: the recorder is
        // reset first. Looking after the loop had ended could not tell.
        recording_when_started = recorder.is_recording();
        ++starts;
    });
    tray->rebuild_now();
    QTimer::singleShot(0, [&] { action(tray->menu(), "Restart")->trigger(); });
    EXPECT_EQ(run_loop(10000), 0);
    EXPECT_EQ(starts, 1);
    EXPECT_FALSE(recording_when_started);
    // Exactly one reset, so the way out through quitting does not repeat it.
    EXPECT_EQ(recorder.resets.load(), 1);
    EXPECT_TRUE(logs.contains("Restart requested from tray menu"));
}

TEST_F(TrayTest, FailedRestartKeepsTheProgramRunning) {
    testing::LogCapture logs;
    auto tray = make_tray();
    tray->show(true);
    // The exception stands for a new copy that could not be started. Quitting after that would
    // leave the user with no program at all.
    tray->set_restart([] { throw Error("fork failed"); });
    tray->rebuild_now();
    QTimer::singleShot(0, [&] { action(tray->menu(), "Restart")->trigger(); });
    // Here 99 is the result wanted: after 500 ms the loop was still running and the guard had to
    // end it. A status of 0 would mean the program had quit.
    EXPECT_EQ(run_loop(500), 99);
    EXPECT_TRUE(logs.contains("Restart failed: fork failed"));
}

TEST_F(TrayTest, RateLimitedAlertOnceAcrossThreadsAndYesOpensTheConsole) {
    auto tray = make_tray();
    // The answer is prepared before the threads start, because the question may be asked as soon
    // as one of them reports the limit.
    shell.answer_bool(true);
    std::thread a([&] { status.notify_rate_limited(); });
    std::thread b([&] { status.notify_rate_limited(); });
    a.join();
    b.join();
    // The question is asked on a thread of its own, so the recorded calls are complete only after
    // join_all().
    threads.join_all();
    auto calls = shell.calls();
    // One question and one opened page. If each of the two reports had raised an alert, there
    // would be four calls.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, "ask_yes_no");
    EXPECT_EQ(calls[0].title, "Quillet \u2014 Shared AI is busy");
    EXPECT_EQ(calls[0].message,
              "Our free AI service is at capacity right now. Your transcription came through, but "
              "without the custom template formatting.\n\nFor instant, unlimited use, add your own "
              "free Groq API key in Settings.\n\nOpen Groq console now?");
    EXPECT_EQ(calls[1].kind, "open_url");
    EXPECT_EQ(calls[1].message, "https://console.groq.com/keys");
    EXPECT_EQ(threads.count("rate-limit-alert"), 1);
}

TEST_F(TrayTest, RateLimitedAlertDeclinedOpensNothing) {
    // The tray is not shown and not used again, but it must exist: making it is what connects the
    // rate limit report to the alert.
    auto tray = make_tray();
    shell.answer_bool(false);
    status.notify_rate_limited();
    threads.join_all();
    auto calls = shell.calls();
    // The question is the only call, so after a no the page is not opened.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, "ask_yes_no");
}

TEST_F(TrayTest, IconLoadsFromTheIconsFolder) {
    testing::LogCapture logs;
    // Reads the icons from the source tree, so a renamed or damaged file there fails this test.
    QIcon icon = load_tray_icon(std::filesystem::path(QUILLET_SOURCE_ROOT) / "resources" / "icons");
    EXPECT_FALSE(icon.isNull());
    EXPECT_EQ(logs.all().find("Failed to load tray icon"), std::string::npos);
}

}  // namespace
}  // namespace quillet
