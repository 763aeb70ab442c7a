// The whole program, for real: quillet under the test X server with the PulseAudio null sink
// as its microphone and a loopback stand-in for the transcription service. The test holds
// Right Alt through XTest, plays speech into the sink, releases, and checks that the
// service's text lands in a focused text field while the clipboard keeps what it held.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

// Xlib after GoogleTest: its macros would break GoogleTest's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "support/child_process.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::command_output;
using testing::LoopbackServer;
using testing::ScriptedReply;

// Key events by X keycode through XTest, exactly as a keyboard sends them (xdotool adds a
// Left Alt press of its own before Alt_R, which would count as "another key").
constexpr unsigned RIGHT_ALT = 108, LEFT_SHIFT = 50;

void key(unsigned keycode, bool down) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XTestFakeKeyEvent(d, keycode, down ? True : False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// Plays speech into the null sink that the default input records from.
void speak_into_microphone(const std::string& wav) { sh("paplay -d mic " + wav); }

class DictationEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the test X server (./dev test)";
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "needs the test sound server";
        service_.set_handler([this](const testing::RecordedRequest& r) {
            if (r.path == "/v1/transcribe") {
                ++replies_;
                std::string text = replies_ == 1 ? "hello from quillet" : "second dictation";
                auto reply = ScriptedReply::with(
                    200, "{\"text\": \"" + text + "\", \"raw\": \"" + text +
                             "\", \"language\": \"en\", \"latency_ms\": 5, \"word_count\": 3, "
                             "\"cleanup_applied\": true}");
                if (replies_ == 1) reply.delay_seconds = first_reply_delay_.load();
                return reply;
            }
            return ScriptedReply::with(404, "{\"detail\": \"not here\"}");
        });
        dir_.write("config.json",
                   "{\n    \"proxy_url\": \"" + service_.base_url() +
                       "\",\n    \"groq_api_key\": \"gsk_e2e\",\n    \"onboarding_completed\": "
                       "true,\n    \"hotkey\": \"alt_r\",\n    \"hotkey_secondary\": \"\",\n    "
                       "\"sound_on\": false,\n    \"templates_enabled\": false" +
                       extra_config() + "\n}\n");
        speech_ = (dir_ / "speech.wav").string();
        sh("espeak-ng -w " + speech_ + " 'testing one two three, this is a dictation'");
        std::vector<std::string> field_command = {std::string(QUILLET_BINARY_DIR) +
                                                  "/tests/text_field_window"};
        if (target_has_menu_bar()) field_command.push_back("--menu-bar");
        field_ = std::make_unique<ChildProcess>(field_command);
        ASSERT_TRUE(field_->wait_for_stdout("READY", 15)) << field_->stderr_text();
        sh("printf 'what the user had' | xclip -selection clipboard -i");
        app_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{std::string(QUILLET_BINARY_DIR) + "/src/quillet"},
            std::map<std::string, std::optional<std::string>>{
                {"QUILLET_DATA_DIR", dir_.path().string()}});
        ASSERT_TRUE(app_->wait_for_stdout("Listening...", 60)) << app_->stdout_text()
                                                                << app_->stderr_text();
        // Give the key capture thread a moment after the announcement.
        std::this_thread::sleep_for(500ms);
        focus_field();
    }

    // More settings for the configuration file, each line starting with ",\n".
    virtual std::string extra_config() const { return ""; }
    // Whether the target field sits under a menu bar, as in most desktop programs.
    virtual bool target_has_menu_bar() const { return false; }

    void TearDown() override {
        key(RIGHT_ALT, false);
        if (app_ && app_->running()) app_->send_signal(SIGTERM);
    }

    void focus_field() {
        std::system("xdotool search --name quillet-e2e-target windowactivate --sync >/dev/null 2>&1");
        std::this_thread::sleep_for(200ms);
    }

    bool field_shows(const std::string& text, double seconds) {
        return field_->wait_for_stdout("TEXT:" + text + "\n", seconds);
    }

    std::string clipboard() {
        return command_output("xclip -selection clipboard -o 2>/dev/null");
    }

    testing::TempDir dir_;
    LoopbackServer service_;
    std::atomic<int> replies_{0};
    std::atomic<double> first_reply_delay_{0.0};
    std::string speech_;
    std::unique_ptr<ChildProcess> field_;
    std::unique_ptr<ChildProcess> app_;
};

TEST_F(DictationEndToEnd, PushToTalkLockModeAndSigterm) {
    // Push to talk: hold, speak, release.
    key(RIGHT_ALT, true);
    std::this_thread::sleep_for(300ms);
    speak_into_microphone(speech_);
    key(RIGHT_ALT, false);
    ASSERT_TRUE(service_.wait_for_arrivals(1, 30)) << app_->stdout_text();
    ASSERT_TRUE(field_shows("hello from quillet ", 20)) << app_->stdout_text() << field_->stdout_text();
    auto req = service_.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/v1/transcribe");
    EXPECT_EQ(req.header("X-Groq-Key").value_or(""), "gsk_e2e");
    EXPECT_EQ(req.header("X-Platform").value_or(""), "linux");
    EXPECT_EQ(req.header("X-Cleanup").value_or(""), "false");
    EXPECT_TRUE(req.header("X-Device-ID").has_value());
    EXPECT_NE(req.body.find("name=\"audio\""), std::string::npos);
    size_t ogg = req.body.find("OggS");
    ASSERT_NE(ogg, std::string::npos) << "the upload is not Ogg";
    EXPECT_NE(req.body.find("OpusHead"), std::string::npos);
    // About 3 s of speech at roughly 1-4 kB/s of Opus, plus a little silence.
    EXPECT_GT(req.body.size(), 2000u);
    EXPECT_LT(req.body.size(), 200000u);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(clipboard(), "what the user had");

    // Lock mode: double tap, speak hands-free, any other key (Shift alone) stops it.
    focus_field();
    key(RIGHT_ALT, true);
    key(RIGHT_ALT, false);
    std::this_thread::sleep_for(100ms);
    key(RIGHT_ALT, true);
    key(RIGHT_ALT, false);
    std::this_thread::sleep_for(300ms);
    speak_into_microphone(speech_);
    EXPECT_EQ(service_.request_count(), 1u) << "locked recording must keep going";
    key(LEFT_SHIFT, true);
    key(LEFT_SHIFT, false);
    ASSERT_TRUE(service_.wait_for_arrivals(2, 30)) << app_->stdout_text();
    EXPECT_TRUE(field_shows("hello from quillet second dictation ", 20)) << field_->stdout_text();

    // SIGTERM in the middle of a recording: status 0 and nothing sent.
    key(RIGHT_ALT, true);
    std::this_thread::sleep_for(500ms);
    app_->send_signal(SIGTERM);
    auto status = app_->wait_exit(10);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    key(RIGHT_ALT, false);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(service_.request_count(), 2u);
}

// The paste of one dictation lands while the next is locked on: our own Ctrl+V comes back
// through key capture, and must not count as the "other key" that ends lock mode.
TEST_F(DictationEndToEnd, PasteLandingDuringALockedRecordingKeepsTheLock) {
    first_reply_delay_ = 2.5;  // time to lock the next recording before the text arrives
    key(RIGHT_ALT, true);
    std::this_thread::sleep_for(300ms);
    speak_into_microphone(speech_);
    key(RIGHT_ALT, false);
    ASSERT_TRUE(service_.wait_for_arrivals(1, 30)) << app_->stdout_text();

    key(RIGHT_ALT, true);
    key(RIGHT_ALT, false);
    std::this_thread::sleep_for(100ms);
    key(RIGHT_ALT, true);
    key(RIGHT_ALT, false);
    ASSERT_TRUE(field_shows("hello from quillet ", 20)) << app_->stdout_text();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(service_.request_count(), 1u) << "the paste broke the lock:\n" << app_->stdout_text();

    speak_into_microphone(speech_);
    key(LEFT_SHIFT, true);
    key(LEFT_SHIFT, false);
    ASSERT_TRUE(service_.wait_for_arrivals(2, 30)) << app_->stdout_text();
    EXPECT_TRUE(field_shows("hello from quillet second dictation ", 20)) << field_->stdout_text();
}

class DictationWithoutLock : public DictationEndToEnd {
protected:
    std::string extra_config() const override { return ",\n    \"double_tap_lock\": false"; }
};

// The user lets go and at once holds the key again for the next sentence. Without the
// double-tap gap the first recording's stop is still waiting for its last words when the
// second press comes; the second dictation must still be recorded, and although its
// transcription comes back first, its text must land after the first one's.
TEST_F(DictationWithoutLock, QuickSecondDictationIsRecordedAndLandsAfterTheFirst) {
    first_reply_delay_ = 6.0;  // the first answer comes back after the second
    key(RIGHT_ALT, true);
    std::this_thread::sleep_for(300ms);
    speak_into_microphone(speech_);
    key(RIGHT_ALT, false);
    std::this_thread::sleep_for(30ms);
    key(RIGHT_ALT, true);
    std::this_thread::sleep_for(300ms);
    speak_into_microphone(speech_);
    key(RIGHT_ALT, false);
    ASSERT_TRUE(service_.wait_for_arrivals(2, 30)) << app_->stdout_text();
    ASSERT_TRUE(field_shows("hello from quillet second dictation ", 30))
        << app_->stdout_text() << field_->stdout_text();
    auto second = service_.requests().at(1);
    EXPECT_GT(second.body.size(), 2000u) << "the second recording holds the second speech";
}

class DictationUnderAMenuBar : public DictationWithoutLock {
protected:
    bool target_has_menu_bar() const override { return true; }
};

// Holding Right Alt and letting go is a lone Alt tap, which hands the keyboard to the menu
// bar of the focused program (Firefox, Qt and KDE programs); the paste then went into the
// menu and every other dictation was lost. Three in a row must all land.
TEST_F(DictationUnderAMenuBar, EveryDictationLandsInTheFieldNotInTheMenu) {
    std::string expected;
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        key(RIGHT_ALT, true);
        std::this_thread::sleep_for(300ms);
        speak_into_microphone(speech_);
        key(RIGHT_ALT, false);
        ASSERT_TRUE(service_.wait_for_arrivals(static_cast<size_t>(i), 30))
            << app_->stdout_text();
        expected += i == 1 ? "hello from quillet " : "second dictation ";
        ASSERT_TRUE(field_shows(expected, 20)) << app_->stdout_text() << field_->stdout_text();
    }
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(clipboard(), "what the user had");
}

}  // namespace
}  // namespace quillet
