// The Linux paste against the real X clipboard of the test environment: whatever another
// application had copied, in whatever format, is on the clipboard again afterwards, byte
// for byte, and an empty clipboard is left empty.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "core/delivery/paste.h"
#include "core/util/clock.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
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

std::string read_command(const std::string& target) {
    return "xclip -o -selection clipboard -t " + target + " 2>/dev/null";
}

std::string clipboard_as(const std::string& target) {
    return ClipboardReader(read_command(target)).finish();
}

// A clipboard manager as the ICCCM describes one, on its own X connection and thread: it
// owns CLIPBOARD_MANAGER and, asked to SAVE_TARGETS, reads every format from the
// clipboard's owner before it answers.
class FakeClipboardManager {
  public:
    FakeClipboardManager() : c_(xcb_connect(nullptr, nullptr)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_set_selection_owner(c_, window_, atom("CLIPBOARD_MANAGER"), XCB_CURRENT_TIME);
        xcb_flush(c_);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeClipboardManager() {
        stop_ = true;
        thread_.join();
        xcb_disconnect(c_);
    }
    std::map<std::string, std::string> saved() {
        std::lock_guard lock(mu_);
        return saved_;
    }
    int requests() const { return requests_.load(); }

  private:
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_NONE;
        free(r);
        return a;
    }
    std::string atom_name(xcb_atom_t a) {
        auto* r = xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, a), nullptr);
        std::string name = r ? std::string(xcb_get_atom_name_name(r),
                                           static_cast<size_t>(xcb_get_atom_name_name_length(r)))
                             : std::string();
        free(r);
        return name;
    }
    // Asks the clipboard's owner for `target` and returns what it wrote; nullopt if refused.
    std::optional<std::string> convert(xcb_atom_t target) {
        const xcb_atom_t prop = atom("_FAKE_MANAGER");
        xcb_convert_selection(c_, window_, atom("CLIPBOARD"), target, prop, XCB_CURRENT_TIME);
        xcb_flush(c_);
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 5000) {
            xcb_generic_event_t* ev = xcb_poll_for_event(c_);
            if (!ev) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            const bool done = (ev->response_type & ~0x80) == XCB_SELECTION_NOTIFY;
            const bool refused =
                done && reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property == XCB_NONE;
            free(ev);
            if (!done) continue;
            if (refused) return std::nullopt;
            auto* r = xcb_get_property_reply(
                c_, xcb_get_property(c_, 1, window_, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
                nullptr);
            std::string bytes;
            if (r) {
                bytes.assign(static_cast<const char*>(xcb_get_property_value(r)),
                             static_cast<size_t>(xcb_get_property_value_length(r)));
                free(r);
            }
            return bytes;
        }
        return std::nullopt;
    }
    void save_everything() {
        std::map<std::string, std::string> saved;
        if (auto targets = convert(atom("TARGETS"))) {
            std::vector<xcb_atom_t> atoms(targets->size() / sizeof(xcb_atom_t));
            memcpy(atoms.data(), targets->data(), atoms.size() * sizeof(xcb_atom_t));
            for (xcb_atom_t a : atoms) {
                const std::string name = atom_name(a);
                if (name == "TARGETS" || name == "MULTIPLE" || name == "TIMESTAMP" ||
                    name == "SAVE_TARGETS")
                    continue;
                if (auto bytes = convert(a)) saved[name] = *bytes;
            }
        }
        std::lock_guard lock(mu_);
        saved_ = std::move(saved);
    }
    void serve() {
        while (!stop_) {
            xcb_generic_event_t* ev = xcb_poll_for_event(c_);
            if (!ev) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if ((ev->response_type & ~0x80) == XCB_SELECTION_REQUEST) {
                auto req = *reinterpret_cast<xcb_selection_request_event_t*>(ev);
                ++requests_;
                const bool save = req.target == atom("SAVE_TARGETS");
                if (save) save_everything();
                xcb_selection_notify_event_t reply{};
                reply.response_type = XCB_SELECTION_NOTIFY;
                reply.requestor = req.requestor;
                reply.selection = req.selection;
                reply.target = req.target;
                reply.property = save ? req.property : XCB_NONE;
                reply.time = req.time;
                xcb_send_event(c_, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT,
                               reinterpret_cast<const char*>(&reply));
                xcb_flush(c_);
            }
            free(ev);
        }
    }

    xcb_connection_t* c_;
    xcb_window_t window_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex mu_;
    std::map<std::string, std::string> saved_;
    std::thread thread_;
};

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
        clipboard_ = std::make_unique<QtClipboard>();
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
            paste::paste_linux("dictated words ", true, false, *clipboard_, keys, system_clock());
        EXPECT_EQ(keys.sent, 1);
        return waited;
    }

    testing::TempDir dir_;
    std::unique_ptr<QtClipboard> clipboard_;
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

// The restore waits for the paste target to read our text. A clipboard manager that asks
// for the list of formats or checks the "skip me" hint has not read it.
TEST_F(ClipboardRestore, OnlyAReadOfTheTextCountsAsTheTargetHavingIt) {
    const struct {
        const char* target;
        bool counts;
    } cases[] = {
        {"TARGETS", false},
        {"x-kde-passwordManagerHint", false},
        {"UTF8_STRING", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        clipboard_->set_text("dictated words ");
        ClipboardReader reader(read_command(c.target));
        EXPECT_EQ(clipboard_->wait_until_read(0.5), c.counts);
        reader.finish();
    }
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
        FakeClipboardManager manager;
        EXPECT_FALSE(clipboard_->hand_over_to_manager(2.0)) << "not ours to hand over";
        EXPECT_EQ(manager.requests(), 0);
    }
    paste();
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(clipboard_->hand_over_to_manager(2.0)) << "there is no manager";
    EXPECT_LT(timer.elapsed(), 1000) << "nothing to wait for without a manager";

    FakeClipboardManager manager;
    EXPECT_TRUE(clipboard_->hand_over_to_manager(5.0));
    EXPECT_EQ(manager.saved()["text/html"], copied.bytes);
}

TEST_F(ClipboardRestore, AnEmptyClipboardIsLeftEmpty) {
    QGuiApplication::clipboard()->clear();
    ASSERT_EQ(clipboard_as("TARGETS"), "");
    paste();
    EXPECT_EQ(clipboard_as("TARGETS"), "");
    EXPECT_EQ(clipboard_as("UTF8_STRING"), "");
}

}  // namespace
}  // namespace quillet
