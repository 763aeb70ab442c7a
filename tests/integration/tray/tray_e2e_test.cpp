// The whole program's tray under the test X server: with a real XEmbed system tray (trayer)
// the menu is opened from the tray icon and driven with the keyboard as a user would; without
// one the status window stands in. Settings picked in the menu must reach config.json, and a
// "Recent Dictations" entry is replayed through a loopback transcription service into a
// focused text field.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// Xlib after GoogleTest: its macros would break GoogleTest's headers.
#include <X11/Xlib.h>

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
using Json = nlohmann::ordered_json;

void keys(const std::string& names) {
    ASSERT_EQ(std::system(("xdotool key --delay 80 " + names).c_str()), 0) << names;
    std::this_thread::sleep_for(150ms);
}

std::string repeat(const std::string& key, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += key + " ";
    return out;
}

bool tray_selection_owned() {
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    Atom sel = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
    bool owned = XGetSelectionOwner(d, sel) != None;
    XCloseDisplay(d);
    return owned;
}

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// The tray icon: quillet's small window embedded in the panel at the top of the screen.
std::optional<Rect> tray_icon_rect() {
    std::string tree = command_output("xwininfo -root -tree");
    std::regex line(
        "\"quillet\": \\(\"quillet\" "
        "\"quillet\"\\)\\s+(\\d+)x(\\d+)[+-]-?\\d+[+-]-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)");
    for (auto it = std::sregex_iterator(tree.begin(), tree.end(), line);
         it != std::sregex_iterator(); ++it) {
        Rect r{std::stoi((*it)[3]), std::stoi((*it)[4]), std::stoi((*it)[1]), std::stoi((*it)[2])};
        if (r.y >= 0 && r.y < 40 && r.w <= 64 && r.h <= 64 && r.w > 4)
            return r;
    }
    return std::nullopt;
}

std::optional<Rect> window_rect(const std::string& name) {
    std::string id =
        command_output("xdotool search --onlyvisible --name '" + name + "' 2>/dev/null | head -1");
    if (id.empty())
        return std::nullopt;
    std::string geo = command_output("xdotool getwindowgeometry --shell " + id);
    Rect r;
    std::smatch m;
    auto num = [&](const char* key) {
        std::regex re(std::string(key) + "=(-?\\d+)");
        return std::regex_search(geo, m, re) ? std::stoi(m[1]) : -1;
    };
    r.x = num("X");
    r.y = num("Y");
    r.w = num("WIDTH");
    r.h = num("HEIGHT");
    return r;
}

void click_at(int x, int y, int button) {
    ASSERT_EQ(std::system(("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                           " click " + std::to_string(button))
                              .c_str()),
              0);
    std::this_thread::sleep_for(700ms);
}

class TrayEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the test X server (./dev test)";
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "needs the test sound server";
        service_.set_handler([this](const testing::RecordedRequest& r) {
            if (r.path == "/v1/replay") {
                // Answer only once the test has put the focus back into the field.
                for (int i = 0; i < 200 && !may_answer_; ++i)
                    std::this_thread::sleep_for(50ms);
                return ScriptedReply::with(
                    200, R"({"text": "Replayed and cleaned.", "raw": "x", "language": "de",)"
                         R"( "latency_ms": 5, "word_count": 3, "cleanup_applied": false})");
            }
            return ScriptedReply::with(404, "{\"detail\": \"not here\"}");
        });
        dir_.write("config.json",
                   "{\n    \"proxy_url\": \"" + service_.base_url() +
                       "\",\n    \"groq_api_key\": \"gsk_tray\",\n    \"onboarding_completed\": "
                       "true,\n    \"hotkey\": \"alt_r\",\n    \"hotkey_secondary\": \"\",\n    "
                       "\"sound_on\": false,\n    \"language\": \"en\",\n    "
                       "\"templates_enabled\": true\n}\n");
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        Json history = Json::array();
        history.push_back({{"timestamp", now - 120},
                           {"raw_text", "please send the quarterly numbers to anna today"},
                           {"word_count", 8},
                           {"source", "desktop"}});
        dir_.write("history.json", history.dump(2));
    }

    void TearDown() override {
        if (app_ && app_->running())
            app_->send_signal(SIGTERM);
    }

    void start_tray_host() {
        trayer_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
            "--width", "200", "--height", "32", "--SetDockType", "true", "--transparent", "false"});
        for (int i = 0; i < 100 && !tray_selection_owned(); ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(tray_selection_owned())
            << "trayer did not take the tray selection: " << trayer_->stderr_text();
    }

    void start_field() {
        field_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            std::string(QUILLET_BINARY_DIR) + "/tests/text_field_window", "quillet-tray-target"});
        ASSERT_TRUE(field_->wait_for_stdout("READY", 15)) << field_->stderr_text();
    }

    void start_app(const std::string& shown_line) {
        app_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{std::string(QUILLET_BINARY_DIR) + "/src/quillet"},
            std::map<std::string, std::optional<std::string>>{
                {"QUILLET_DATA_DIR", dir_.path().string()},
                {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
        ASSERT_TRUE(app_->wait_for_stdout("Listening...", 60))
            << app_->stdout_text() << app_->stderr_text();
        ASSERT_TRUE(app_->wait_for_stdout(shown_line, 5)) << app_->stdout_text();
        std::this_thread::sleep_for(500ms);
    }

    void focus_field() {
        std::system(
            "xdotool search --name quillet-tray-target windowactivate --sync >/dev/null 2>&1");
        std::this_thread::sleep_for(300ms);
    }

    Json config_file() {
        std::ifstream in(dir_ / "config.json");
        return Json::parse(in);
    }

    void expect_quit_ends_with_status_zero() {
        keys("Up Return");
        auto status = app_->wait_exit(15);
        ASSERT_TRUE(status.has_value()) << "Quit did not end the program";
        EXPECT_TRUE(status->exited);
        EXPECT_EQ(status->code, 0);
        EXPECT_NE(app_->stdout_text().find("Quit requested from tray menu"), std::string::npos);
    }

    testing::TempDir dir_;
    LoopbackServer service_;
    std::atomic<bool> may_answer_{false};
    std::unique_ptr<ChildProcess> trayer_;
    std::unique_ptr<ChildProcess> field_;
    std::unique_ptr<ChildProcess> app_;
};

// The bottom of the menu never changes: Up from the top selects Quit, then Restart, "Recent
// Dictations", "Translate to", "Speak in" and the template toggle.
TEST_F(TrayEndToEnd, TrayIconMenuPicksLanguageTogglesTemplatesReplaysAndQuits) {
    ASSERT_NO_FATAL_FAILURE(start_tray_host());
    ASSERT_NO_FATAL_FAILURE(start_field());
    ASSERT_NO_FATAL_FAILURE(start_app("Tray icon shown"));
    auto icon = tray_icon_rect();
    ASSERT_TRUE(icon.has_value()) << command_output("xwininfo -root -tree");
    auto open_menu = [&] { click_at(icon->x + icon->w / 2, icon->y + icon->h / 2, 3); };

    // Speak in > All languages > Deutsch (eighth after the pinned English).
    open_menu();
    keys(repeat("Up", 5) + "Right Down Down Right " + repeat("Down", 7) + "Return");
    ASSERT_TRUE(app_->wait_for_stdout("language set to: de", 10)) << app_->stdout_text();
    EXPECT_EQ(config_file()["language"], "de");
    EXPECT_EQ(config_file()["groq_api_key"], "gsk_tray");

    // The template toggle.
    open_menu();
    keys(repeat("Up", 6) + "Return");
    ASSERT_TRUE(app_->wait_for_stdout("Custom prompt disabled", 10)) << app_->stdout_text();
    EXPECT_EQ(config_file()["templates_enabled"], false);

    // Recent Dictations > the one entry: replayed with the settings just chosen, pasted into
    // the focused field.
    focus_field();
    open_menu();
    keys(repeat("Up", 3) + "Right Return");
    ASSERT_TRUE(service_.wait_for_arrivals(1, 15)) << app_->stdout_text();
    focus_field();
    may_answer_ = true;
    EXPECT_TRUE(field_->wait_for_stdout("TEXT:Replayed and cleaned. \n", 20))
        << app_->stdout_text() << field_->stdout_text();
    auto req = service_.requests().at(0);
    EXPECT_EQ(req.path, "/v1/replay");
    EXPECT_EQ(req.header("X-Cleanup").value_or(""), "false");
    Json body = Json::parse(req.body);
    EXPECT_EQ(body["raw_text"], "please send the quarterly numbers to anna today");
    EXPECT_EQ(body["source_language"], "de");

    open_menu();
    expect_quit_ends_with_status_zero();
}

TEST_F(TrayEndToEnd, WithoutATrayTheStatusWindowCarriesTheSameMenu) {
    ASSERT_FALSE(tray_selection_owned()) << "another tray host is running on this display";
    ASSERT_NO_FATAL_FAILURE(start_field());
    ASSERT_NO_FATAL_FAILURE(start_app("showing the status window instead"));
    EXPECT_NE(app_->stdout_text().find("No system tray found (no StatusNotifier host and no "
                                       "XEmbed system tray on display " +
                                       std::string(std::getenv("DISPLAY")) + ")"),
              std::string::npos)
        << app_->stdout_text();
    auto window = window_rect("^Quillet$");
    ASSERT_TRUE(window.has_value());
    // The "Menu" button sits under the status text, in the lower half of the window.
    auto open_menu = [&] {
        click_at(window->x + window->w / 2, window->y + window->h * 6 / 10, 1);
    };
    open_menu();
    keys(repeat("Up", 6) + "Return");
    ASSERT_TRUE(app_->wait_for_stdout("Custom prompt disabled", 10)) << app_->stdout_text();
    EXPECT_EQ(config_file()["templates_enabled"], false);

    // Recent Dictations > the one entry. Clicking the window's button must leave the focus
    // in the field, or the replay would paste into our own window.
    focus_field();
    may_answer_ = true;
    open_menu();
    keys(repeat("Up", 3) + "Right Return");
    EXPECT_TRUE(field_->wait_for_stdout("TEXT:Replayed and cleaned. \n", 20))
        << app_->stdout_text() << field_->stdout_text();

    open_menu();
    expect_quit_ends_with_status_zero();
}

}  // namespace
}  // namespace quillet
