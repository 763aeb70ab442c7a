// The Linux paste against the real X clipboard of the test environment: whatever another
// application had copied, in whatever format, is on the clipboard again afterwards, byte
// for byte, and an empty clipboard is left empty.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>

#include <atomic>
#include <chrono>
#include <map>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/delivery/paste.h"
#include "core/util/clock.h"
#include "platform/linux/x11_frontmost_window.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "xcb_peer.h"
#include "ui/qt_clipboard.h"

namespace quillet {
namespace {

QGuiApplication& x11_app() {
    static int argc = 1;
    static char name[] = "quillet-clipboard-test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: tearing Qt down after the tests' static objects crashes inside Qt.
    static QGuiApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        return new QGuiApplication(argc, argv);
    }();
    return *app;
}

// Another application reading the clipboard: `command` runs on its own thread, and
// finish() keeps this thread's (the GUI thread's) event loop turning until it is done,
// since once we own the clipboard it is this loop that answers the command's requests.
class ClipboardReader {
  public:
    explicit ClipboardReader(const std::string& command)
        : thread_([this, command] {
              out_ = testing::command_output(command);
              done_ = true;
          }) {}
    ~ClipboardReader() {
        if (thread_.joinable())
            finish();
    }
    std::string finish() {
        QElapsedTimer timer;
        timer.start();
        while (!done_ && timer.elapsed() < 15000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        thread_.join();
        return out_;
    }

  private:
    std::atomic<bool> done_{false};
    std::string out_;
    std::thread thread_;  // last: it starts at once and uses the members above
};

std::string read_command(const std::string& target,
                         const std::string& selection = "clipboard") {
    return "xclip -o -selection " + selection + " -t " + target + " 2>/dev/null";
}

std::string clipboard_as(const std::string& target) {
    return ClipboardReader(read_command(target)).finish();
}

// Nothing to paste into here; the sequence around the chord is what is tested.
struct CountingChord : ChordSender {
    int sent = 0;
    void send(PasteChord) override { ++sent; }
};

struct Copied {
    const char* what;
    const char* target;
    std::string bytes;
};

class ClipboardRestore : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under ./dev test (needs the X server)";
        x11_app();
        clipboard_ = std::make_unique<QtClipboard>(QtClipboard::Which::Clipboard);
        selection_ = std::make_unique<QtClipboard>(QtClipboard::Which::Primary);
    }

    // Another application (xclip, which stays in the background to serve it) copies this.
    void copy_elsewhere(const Copied& c) {
        dir_.write("copied", c.bytes);
        const std::string file = (dir_ / "copied").string();
        ASSERT_EQ(std::system(("xclip -selection clipboard -t " + std::string(c.target) + " -i " +
                               file + " >/dev/null 2>&1")
                                  .c_str()),
                  0);
        QElapsedTimer timer;
        timer.start();
        while (clipboard_as("TARGETS").find(c.target) == std::string::npos) {
            ASSERT_LT(timer.elapsed(), 5000) << "xclip never took the clipboard";
        }
    }

    double paste() {
        CountingChord keys;
        const double waited =
            paste::paste_linux("dictated words ", true, [] { return PasteChord::CtrlV; },
                               *clipboard_, *selection_, keys, system_clock());
        EXPECT_EQ(keys.sent, 1);
        return waited;
    }

    testing::TempDir dir_;
    std::unique_ptr<QtClipboard> clipboard_;
    std::unique_ptr<QtClipboard> selection_;  // PRIMARY
};

TEST_F(ClipboardRestore, WhatAnotherApplicationCopiedComesBackByteForByte) {
    const Copied cases[] = {
        {"an image (binary, with NUL bytes)", "image/png",
         std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29)},
        {"rich text", "text/html", "<p>Dr <b>Smith</b> at 10:30 \xe2\x80\x94 caf\xc3\xa9</p>"},
        {"plain UTF-8 text", "UTF8_STRING", "what the user had, caf\xc3\xa9 \xf0\x9f\x98\x80"},
    };
    for (const Copied& c : cases) {
        SCOPED_TRACE(c.what);
        copy_elsewhere(c);
        paste();
        EXPECT_EQ(clipboard_as(c.target), c.bytes);
        // The dictated text, and the hint that marked it, are gone.
        EXPECT_EQ(clipboard_as("TARGETS").find("x-kde-passwordManagerHint"), std::string::npos);
    }
}

// The restore waits for the paste target to read our text. Only a read of the text by the
// focused application counts: a clipboard manager asking for the list of formats, checking
// the "skip me" hint, or reading every new clipboard from the background has not pasted.
TEST_F(ClipboardRestore, OnlyTheFocusedApplicationReadingTheTextCountsAsThePaste) {
    testing::XcbPeer target(true);
    ASSERT_TRUE(target.has_focus()) << "the reader's window never got the focus";
    const struct {
        const char* what;
        bool primary;  // the text went on PRIMARY (the xterm paste), not CLIPBOARD
        bool by_target;
        const char* selection;
        const char* format;
        bool counts;
    } cases[] = {
        {"the target asks for the formats", false, true, "CLIPBOARD", "TARGETS", false},
        {"the target checks the hint", false, true, "CLIPBOARD", "x-kde-passwordManagerHint",
         false},
        {"a background program reads the text", false, false, "CLIPBOARD", "UTF8_STRING", false},
        {"the target reads the text", false, true, "CLIPBOARD", "UTF8_STRING", true},
        {"the target reads the selection", true, true, "PRIMARY", "UTF8_STRING", true},
        {"the target reads the clipboard, not the selection", true, true, "CLIPBOARD",
         "UTF8_STRING", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QtClipboard& ours = c.primary ? *selection_ : *clipboard_;
        clipboard_->set_text("dictated words ");
        if (c.primary) selection_->set_text("dictated words ");
        std::optional<ClipboardReader> background;
        std::thread by_target;
        if (c.by_target) {
            by_target = std::thread(
                [&] { target.read_clipboard(target.atom(c.format), c.selection); });
        } else {
            background.emplace(read_command(c.format));
        }
        EXPECT_EQ(ours.wait_until_read(0.5), c.counts);
        if (by_target.joinable()) by_target.join();
        if (background) background->finish();
    }
}

// A program that reads the clipboard a while after the paste shortcut (Java programs ask
// 0.2-0.5 s later) must get the dictation, not what the user had copied before.
TEST_F(ClipboardRestore, AProgramThatReadsLateStillGetsTheDictation) {
    copy_elsewhere({"before", "UTF8_STRING", "what the user had"});
    ClipboardReader late("sleep 0.45; " + read_command("UTF8_STRING"));
    paste();
    EXPECT_EQ(late.finish(), "dictated words ");
    EXPECT_EQ(clipboard_as("UTF8_STRING"), "what the user had");
}

// The user copies something else between our text going on and the restore: theirs is
// newer than what the paste saved, so it stays.
TEST_F(ClipboardRestore, SomethingCopiedDuringThePasteIsNotOverwritten) {
    copy_elsewhere({"before", "image/png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)});
    const std::optional<ClipboardContents> saved = clipboard_->save_all();
    ASSERT_TRUE(saved.has_value());
    clipboard_->set_text("dictated words ");
    const Copied newer{"meanwhile", "text/html", "<p>copied while the paste ran</p>"};
    copy_elsewhere(newer);
    clipboard_->restore_all(*saved);
    EXPECT_EQ(clipboard_as("text/html"), newer.bytes);
    EXPECT_EQ(clipboard_as("TARGETS").find("image/png"), std::string::npos);

    // With nothing copied in between, the saved contents do go back.
    clipboard_->set_text("dictated words ");
    clipboard_->restore_all(*saved);
    EXPECT_EQ(clipboard_as("image/png"), saved->formats.front().second);
}

// After a paste we own what the user had copied (we put it back), and an X11 clipboard
// dies with its owner: at quit a clipboard manager, where one runs, gets a copy first.
TEST_F(ClipboardRestore, AtQuitAClipboardManagerKeepsWhatTheUserHadCopied) {
    const Copied copied{"rich text", "text/html", "<p>kept after quitting, caf\xc3\xa9</p>"};
    copy_elsewhere(copied);
    {
        testing::FakeClipboardManager manager;
        EXPECT_FALSE(clipboard_->hand_over_to_manager(2.0)) << "not ours to hand over";
        EXPECT_EQ(manager.requests(), 0);
    }
    paste();
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(clipboard_->hand_over_to_manager(2.0)) << "there is no manager";
    EXPECT_LT(timer.elapsed(), 1000) << "nothing to wait for without a manager";

    testing::FakeClipboardManager manager;
    EXPECT_TRUE(clipboard_->hand_over_to_manager(5.0));
    EXPECT_EQ(manager.saved()["text/html"], copied.bytes);
}

// An owner that takes its time over every format would hold the paste (and the tray) for
// as long as it likes; past a second the save keeps what it has read.
TEST_F(ClipboardRestore, ASlowOwnerCostsTheSaveABudgetNotEveryFormatsWait) {
    std::map<std::string, std::string> formats;
    for (const char* name : {"text/a", "text/b", "text/c", "text/d", "text/e", "text/f"})
        formats[name] = std::string("contents of ") + name;
    testing::SlowClipboardOwner owner(formats, 0.4);
    QElapsedTimer timer;
    timer.start();
    while (QGuiApplication::clipboard()->ownsClipboard() && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);  // Qt sees it lost it
    const std::optional<ClipboardContents> saved = clipboard_->save_all();
    ASSERT_TRUE(saved.has_value());
    // Six formats at 0.4 s each take 2.4 s: the save gave up on some, but kept the first.
    EXPECT_GE(saved->formats.size(), 1u);
    EXPECT_LT(saved->formats.size(), formats.size());
    EXPECT_LT(owner.reads(), static_cast<int>(formats.size()));
    for (const auto& [name, bytes] : saved->formats) EXPECT_EQ(bytes, formats[name]) << name;
}

TEST_F(ClipboardRestore, AnEmptyClipboardIsLeftEmpty) {
    QGuiApplication::clipboard()->clear();
    ASSERT_EQ(clipboard_as("TARGETS"), "");
    paste();
    EXPECT_EQ(clipboard_as("TARGETS"), "");
    EXPECT_EQ(clipboard_as("UTF8_STRING"), "");
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// xterm pastes from the keyboard only with Shift+Insert, and only what PRIMARY holds
// (Ctrl+Shift+V there sends a literal-next). The whole Linux paste against a real xterm: the
// chord chosen from the focused window, the text reaching the program running in it, and
// what the user had selected and copied back afterwards.
TEST_F(ClipboardRestore, TextLandsInXtermAndTheUsersSelectionComesBack) {
    const std::string dictated = "ls -l caf\xc3\xa9 ";
    const Copied copied{"rich text", "text/html", "<p>what the user copied</p>"};
    copy_elsewhere(copied);
    dir_.write("selected", "what the user selected");
    ASSERT_EQ(std::system(("xclip -selection primary -i " + (dir_ / "selected").string() +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);
    // Raw mode, so the pasted bytes reach the program without a Return; the ready file says
    // the terminal is in that mode.
    const std::filesystem::path ready = dir_ / "ready", typed = dir_ / "typed";
    testing::ChildProcess xterm({"/usr/bin/xterm", "-title", "quillet-xterm", "-e", "sh", "-c",
                                 "stty raw -echo; : > '" + ready.string() + "'; head -c " +
                                     std::to_string(dictated.size()) + " > '" +
                                     typed.string() + "'"},
                                {{"LC_ALL", "C.UTF-8"}});
    X11Desktop desktop;
    QElapsedTimer timer;
    timer.start();
    while (!(std::filesystem::exists(ready) &&
             desktop.focused_window().title == std::optional<std::string>("quillet-xterm"))) {
        ASSERT_LT(timer.elapsed(), 15000) << "xterm did not start with the focus; "
                                          << xterm.stderr_text();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }

    // On a worker, as in the program: the GUI thread answers the terminal's request.
    std::atomic<bool> done{false};
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            paste::paste_linux(dictated, true, [&] { return desktop.focused_paste_chord(); },
                               *clipboard_, *selection_, desktop, system_clock());
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    });
    timer.restart();
    while (!done && timer.elapsed() < 15000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    ASSERT_FALSE(error) << "the paste failed";

    timer.restart();
    while (file_text(typed) != dictated && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(file_text(typed), dictated);
    EXPECT_EQ(ClipboardReader(read_command("UTF8_STRING", "primary")).finish(),
              "what the user selected");
    EXPECT_EQ(clipboard_as(copied.target), copied.bytes);
}

}  // namespace
}  // namespace quillet
