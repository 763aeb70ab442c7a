// The real `quillet` binary, started as users start it, with its per-user files in a
// private directory.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "core/settings/config.h"
#include "support/child_process.h"
#include "support/nested_json.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

constexpr double START_TIMEOUT = 60.0;  // a sanitizer build with Qt starts slowly
// The sign that start-up is complete, on which most tests here wait. It is the console form with
// its indent and line end; the log writes the same sentence after a time stamp, so searches in the
// log use a shorter text.
constexpr const char* LISTENING = "  Listening... hold your hotkey and speak.\n";
// Parentheses, not braces: with braces the 50 would be taken as a character code, giving the two
// characters "2=" where fifty signs are wanted.
const std::string RULE(50, '=');

// Returns an empty string when the file doesn't exist, so a caller can poll for a log that the
// program has yet to create.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class StartupProcess : public ::testing::Test {
  protected:
    // Writes into the private directory that launch() hands to the program, so it must come before
    // the launch.
    void write_config(const Json& values) { data.write("config.json", values.dump(4)); }

    // A configuration that reaches the idle loop without alerts.
    void write_quiet_config(Json extra = Json::object()) {
        // The values in extra are laid over these two, so a test can add a setting or replace one,
        // as the banner test does with a blank key.
        Json config = {{"onboarding_completed", true}, {"groq_api_key", "gsk_test"}};
        for (auto& [k, v] : extra.items())
            config[k] = v;
        write_config(config);
    }

    // Starts the program and returns at once, for tests in which it is expected to end by itself.
    // The data directory is set last and so wins over an entry of the caller's. An entry with
    // nullopt takes the variable away from the child.
    std::unique_ptr<ChildProcess> launch(
        std::map<std::string, std::optional<std::string>> env = {}) {
        env["QUILLET_DATA_DIR"] = data.path().string();
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{std::string(QUILLET_BINARY_DIR) + "/src/quillet"}, env);
    }

    // Starts the program and waits until it is idle; fails the test otherwise.
    std::unique_ptr<ChildProcess> launch_until_listening(
        std::map<std::string, std::optional<std::string>> env = {}) {
        auto child = launch(std::move(env));
        // EXPECT is used because gtest's ASSERT macros can't stand in a function that returns a
        // value. The child is returned even after a failure, so the calling test goes on with it.
        bool listening = child->wait_for_stdout(LISTENING, START_TIMEOUT);
        EXPECT_TRUE(listening) << "stdout:\n"
                               << child->stdout_text() << "\nstderr:\n"
                               << child->stderr_text();
        return child;
    }

    fs::path log_path() const { return data / "quillet.log"; }

    // One directory for all the programs a test starts. That is how a second launch meets the
    // first one's lock, and why a test that launches in turn must wait for one copy to exit before
    // it starts the next.
    testing::TempDir data;
};

TEST_F(StartupProcess, SecondLaunchSaysSoAndExitsZeroWhileTheFirstKeepsRunning) {
    write_quiet_config();
    auto first = launch_until_listening();
    // Taken before the second launch. The running copy may add lines in the meantime, so the later
    // check compares only this much of the beginning; a log truncated or rewritten by the second
    // copy would differ there.
    std::string first_log = read_file(log_path());
    ASSERT_NE(first_log.find("Listening... hold your hotkey and speak."), std::string::npos);

    // Plain launch(), because this copy is meant to exit without ever printing the listening line.
    auto second = launch();
    auto status = second->wait_exit(START_TIMEOUT);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(second->stdout_text(), "Quillet is already running. Exiting.\n");

    EXPECT_TRUE(first->running());
    // The second copy never opened the log, so the running copy's log is intact.
    EXPECT_EQ(read_file(log_path()).substr(0, first_log.size()), first_log);

    first->send_signal(SIGTERM);
    auto first_status = first->wait_exit(30);
    ASSERT_TRUE(first_status.has_value());
    // Exited with code 0, not killed: the program must catch the signal and leave by its normal
    // path.
    EXPECT_TRUE(first_status->exited);
    EXPECT_EQ(first_status->code, 0);

    // With the first copy gone the lock is free again.
    auto third = launch_until_listening();
    // Getting as far as listening is the proof that the lock was released.
    third->send_signal(SIGTERM);
    EXPECT_TRUE(third->wait_exit(30).has_value());
}

TEST_F(StartupProcess, TerminationSignalsEndAtOnceWithStatusZeroAndALogLine) {
    struct Case {
        int signo;
        std::string message;
    };
    const Case cases[] = {{SIGTERM, "SIGTERM received \u2014 shutting down"},
                          {SIGINT, "SIGINT received \u2014 shutting down"}};
    // Matches the stamp and level in front of a message, such as "2024-01-31 09:05:07,123 [INFO]
    // ". The stamp is 23 characters long and " [INFO] " adds 8, which gives the 31 cut out below.
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[INFO\] )");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        write_quiet_config();
        auto child = launch_until_listening();
        child->send_signal(c.signo);
        // The wait also clears the way for the next case, which starts in the same directory and
        // would otherwise find a copy already running.
        auto status = child->wait_exit(30);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->exited) << "killed by signal " << status->code;
        EXPECT_EQ(status->code, 0);
        // The same line must appear on the console and in the log file, each time with its stamp.
        for (const std::string& text : {child->stdout_text(), read_file(log_path())}) {
            auto at = text.find(" [INFO] " + c.message + "\n");
            ASSERT_NE(at, std::string::npos) << text;
            // Keeps at - 23 from wrapping round, since the position is unsigned.
            ASSERT_GE(at, 23u);
            // The match position is that of the space before "[INFO]", so going back 23 characters
            // reaches the start of the stamp.
            std::string stamp = text.substr(at - 23, 31);
            EXPECT_TRUE(std::regex_match(stamp, line)) << stamp;
        }
    }
}

TEST_F(StartupProcess, UnknownHotkeyEndsWithStatusOneListingAllNames) {
    write_quiet_config({{"hotkey", "altgr"}});
    auto child = launch();
    auto status = child->wait_exit(START_TIMEOUT);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1);

    std::string names;
    // Joins the names in the order of the map itself, so the message must list each of them in
    // that order, separated by a comma and a space.
    for (const auto& [name, code] : KEYCODE_MAP(OsKind::Linux)) {
        names += (names.empty() ? "" : ", ") + name;
    }
    // Pins the number of names. The expected text is built from the same map as the search, so a
    // name lost from the map would otherwise go unnoticed.
    ASSERT_EQ(KEYCODE_MAP(OsKind::Linux).size(), 35u);
    std::string out = child->stdout_text();
    EXPECT_NE(out.find("[ERROR] Unknown hotkey 'altgr'. Options: " + names + "\n"),
              std::string::npos)
        << out;
    // Plain character order: "f10" before "f2".
    EXPECT_LT(names.find("f10"), names.find("f2,"));
    EXPECT_EQ(out.find("Listening"), std::string::npos);
    EXPECT_EQ(out.find(RULE), std::string::npos);  // no banner either
}

TEST_F(StartupProcess, EmptyHotkeyEndsWithStatusOne) {
    // A hotkey that is present but empty is not replaced by the default; it gets an error message
    // of its own.
    write_quiet_config({{"hotkey", ""}});
    auto child = launch();
    auto status = child->wait_exit(START_TIMEOUT);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 1);
    EXPECT_NE(child->stdout_text().find("[ERROR] No hotkey configured\n"), std::string::npos);
}

// Builds the whole banner as one string, so that a search for it also fails on a line that is
// missing, out of order or pushed in between. The seventh line is the one that differs between
// remote and local mode, and the key warning, when due, stands between it and the Quit line.
std::string banner_block(const std::string& seventh_line, bool key_warning) {
    std::string block = RULE + "\n  Quillet v2.0.2\n" + RULE +
                        "\n  Hotkey : hold [alt_r] or [ctrl_r] to talk, double-tap [alt_r] to "
                        "lock\n  STT    : Groq Whisper (via proxy)\n  Proxy  : "
                        "https://stt.example.org\n" +
                        seventh_line + "\n";
    if (key_warning)
        block += "  WARNING: No Groq API key set \u2014 enter one in the tray menu\n";
    return block + "  Quit   : Ctrl+C or tray > Quit\n" + RULE + "\n";
}

TEST_F(StartupProcess, BannerShowsRemoteOrModeLine) {
    struct Case {
        const char* name;
        Json extra;
        std::string line;
        bool key_warning;
    };
    // A key of two blanks must count as no key. An empty remote address likewise means local mode.
    const Case cases[] = {
        {"remote set",
         {{"remote_url", "http://10.0.0.7:8765/type"}},
         "  Remote : http://10.0.0.7:8765/type",
         false},
        {"remote unset", {{"remote_url", ""}}, "  Mode   : local (paste via Ctrl+V)", false},
        {"no key", {{"groq_api_key", "  "}}, "  Mode   : local (paste via Ctrl+V)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json extra = c.extra;
        // Set in every case because banner_block() has this address fixed in its Proxy line.
        extra["proxy_url"] = "https://stt.example.org";
        write_quiet_config(extra);
        auto child = launch_until_listening();
        std::string out = child->stdout_text();
        EXPECT_NE(out.find(banner_block(c.line, c.key_warning)), std::string::npos) << out;
        // The banner comes before the listening line.
        EXPECT_LT(out.find(RULE), out.find(LISTENING));
        bool alerted = out.find("Alert: Quillet: No Groq API key configured.") != std::string::npos;
        // The alert must appear exactly when the banner has its warning, so the two cases with a
        // key also prove that it stays away.
        EXPECT_EQ(alerted, c.key_warning);
        child->send_signal(SIGTERM);
        ASSERT_TRUE(child->wait_exit(30).has_value());
    }
}

// What the banner names as the proxy is where the program sends dictations: a blank or
// differently spelt default starts the built-in service there, and a URL with a password and
// a line break shows neither on the console nor in the log.
TEST_F(StartupProcess, BannerProxyIsTheAddressInUseWithoutSecretsOrExtraLines) {
    struct Case {
        std::string proxy_url;
        std::string shown;
        bool embedded;
    };
    const Case cases[] = {
        {"", "http://127.0.0.1:8742", true},
        {" http://localhost:8742/ ", "http://127.0.0.1:8742", true},
        {"http://alice:s3cr/etpass@10.0.0.5:8742\r\nX-Injected: yes",
         "http://***@10.0.0.5:8742\\r\\nX-Injected: yes", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxy_url);
        write_quiet_config({{"proxy_url", c.proxy_url}});
        std::error_code no_log_yet;
        fs::remove(log_path(), no_log_yet);  // each case reads its own run's log only
        auto child = launch_until_listening();
        child->send_signal(SIGTERM);
        ASSERT_TRUE(child->wait_exit(30).has_value());
        const std::string out = child->stdout_text();
        const std::string log = read_file(log_path());
        EXPECT_NE(out.find("\n  Proxy  : " + c.shown + "\n"), std::string::npos) << out;
        const bool ready = log.find("Built-in transcription service ready at "
                                    "http://127.0.0.1:8742\n") != std::string::npos;
        EXPECT_EQ(ready, c.embedded) << log;
        const bool warned = log.find("is neither HTTPS nor on this computer") != std::string::npos;
        EXPECT_EQ(warned, !c.embedded) << log;
        for (const std::string& text : {out, log}) {
            EXPECT_EQ(text.find("etpass"), std::string::npos) << text;
            EXPECT_EQ(text.find("\nX-Injected"), std::string::npos) << text;
            EXPECT_EQ(text.find('\r'), std::string::npos) << text;
        }
    }
}

// Whatever the parser cannot turn into a value is kept aside the same way: a number beyond
// double range was taken for an unreadable file (defaults used, nobody told), and nesting
// this deep crashed every start-up.
TEST_F(StartupProcess, BrokenConfigIsKeptAsideAndTheUserIsTold) {
    const std::string broken_files[] = {
        "{\"hotkey\": \"f13\",\n  oops",
        "{\"hotkey\": \"f13\", \"groq_api_key\": \"gsk_mine\", \"min_duration\": 1e400}",
        testing::nested_json(100000, true),
    };
    for (const std::string& broken : broken_files) {
        SCOPED_TRACE(broken.substr(0, 60));
        data.write("config.json", broken);
        auto child = launch_until_listening();
        std::string out = child->stdout_text();

        fs::path aside;
        for (const auto& entry : fs::directory_iterator(data.path())) {
            if (entry.path().filename().string().rfind("config.json.broken-", 0) == 0) {
                aside = entry.path();
            }
        }
        ASSERT_FALSE(aside.empty()) << out;
        EXPECT_TRUE(read_file(aside) == broken);
        EXPECT_NE(out.find("  WARNING: config.json could not be read \u2014 kept aside as " +
                           aside.string() + "; using default settings\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("Alert: Quillet: Your settings file could not be read"),
                  std::string::npos);
        // Defaults are in effect.
        EXPECT_NE(out.find("  Hotkey : hold [alt_r] or [ctrl_r] to talk"), std::string::npos);
        child->send_signal(SIGTERM);
        ASSERT_TRUE(child->wait_exit(30).has_value());
        fs::remove(aside);  // the next case's must be the only one
    }
}

// The rate is checked where the stream is opened at start-up, and named once in the log.
TEST_F(StartupProcess, AnUnusableSampleRateIsNamedInTheLogOnce) {
    write_quiet_config({{"sample_rate", 1e9}});
    auto child = launch_until_listening();
    child->send_signal(SIGTERM);
    ASSERT_TRUE(child->wait_exit(30).has_value());
    const std::string log = read_file(log_path());
    const std::string warning =
        "[WARNING] sample_rate 1000000000.0 is not a whole number of hertz from 8000 to 48000; "
        "recording at 16000 Hz\n";
    const size_t first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
}

// A data folder that cannot be created (here a path through a plain file, which fails even
// for root) ends start-up with the reason, not an abort.
TEST_F(StartupProcess, AnUnusableDataFolderEndsWithItsReason) {
    data.write("plainfile", "");
    const std::string unusable = (data / "plainfile" / "quillet").string();
    // Not started through launch(), which would put the usable directory in place of this one.
    ChildProcess child({std::string(QUILLET_BINARY_DIR) + "/src/quillet"},
                       {{"QUILLET_DATA_DIR", unusable}});
    auto status = child.wait_exit(START_TIMEOUT);
    ASSERT_TRUE(status.has_value());
    // Tells an orderly exit from an abort, which would show up as death by a signal.
    EXPECT_TRUE(status->exited) << "killed by signal " << status->code;
    EXPECT_EQ(status->code, 1);
    const std::string err = child.stderr_text();
    EXPECT_NE(err.find("Quillet cannot go on: "), std::string::npos) << err;
    EXPECT_NE(err.find(unusable), std::string::npos) << err;
}

// Started as `quillet | tee log`, the program must outlive the reader of its output: the
// closed pipe loses the console lines, not the program (and SIGTERM still ends it with 0).
TEST_F(StartupProcess, AClosedStandardOutputEndsNothing) {
    write_quiet_config();
    // These strings own the text that envp points into. The list is finished before any pointer is
    // taken, because a later push_back could move the strings and leave the pointers dangling.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        // An inherited value is dropped so that the one added below is the only one the program
        // can find.
        if (std::string_view(*e).starts_with("QUILLET_DATA_DIR=")) continue;
        env_text.emplace_back(*e);
    }
    env_text.push_back("QUILLET_DATA_DIR=" + data.path().string());
    std::vector<char*> envp;
    for (auto& v : env_text) envp.push_back(v.data());
    // execve finds the end of the list by this null pointer.
    envp.push_back(nullptr);
    std::string binary = std::string(QUILLET_BINARY_DIR) + "/src/quillet";
    char* argv[] = {binary.data(), nullptr};

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child makes the write end its standard output, then closes both original descriptors.
    // Were it to keep the read end, the pipe would still have a reader and writing to it would
    // never fail. Status 127 reports a failed execve, and _exit leaves without running the exit
    // handlers copied from the test process.
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    close(out[0]);  // nobody reads the program's output any more
    close(out[1]);

    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Standard output can't be read here, so the log file shows how far the program has got. The
    // loop ends when the program dies, when it is listening, or at the deadline; in the last case
    // the checks on the log below fail.
    while (std::chrono::steady_clock::now() < deadline) {
        // WNOHANG makes this a look without waiting, so an early death is noticed at once and its
        // status kept.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        if (read_file(log_path()).find("Listening...") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Only a child that has not been collected may be signalled: after a successful waitpid the
    // process number can be given to another process, and a second wait would fail.
    if (!ended) {
        kill(pid, SIGTERM);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    // Death by SIGPIPE, the default result of writing to a pipe without a reader, would show here.
    EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string log = read_file(log_path());
    // Proves that start-up got through in spite of the lost console lines, and the next check that
    // the end came from the signal.
    EXPECT_NE(log.find("Listening..."), std::string::npos) << log;
    EXPECT_NE(log.find("SIGTERM received"), std::string::npos) << log;
}

TEST_F(StartupProcess, LogFileStartsEmptyEachRun) {
    write_quiet_config();
    // Planted before the launch as the remains of an earlier run; it must be gone once the program
    // is listening.
    data.write("quillet.log", "OLD RUN LINE\n");
    auto child = launch_until_listening();
    std::string log = read_file(log_path());
    EXPECT_EQ(log.find("OLD RUN LINE"), std::string::npos);
    EXPECT_NE(log.find("[INFO] Listening... hold your hotkey and speak.\n"), std::string::npos);
    child->send_signal(SIGTERM);
    ASSERT_TRUE(child->wait_exit(30).has_value());
    // The sound libraries' device probing (no card, no JACK server here) stays off the
    // terminal; it is in the debug log only.
    for (const char* chatter : {"ALSA lib", "jack server", "JackShm"})
        EXPECT_EQ(child->stderr_text().find(chatter), std::string::npos)
            << chatter << " in stderr:\n"
            << child->stderr_text().substr(0, 600);
}

TEST_F(StartupProcess, WizardDueAndLocalModeWithoutModelsDoNotBlock) {
    // Written without the quiet defaults, because here the first-launch wizard is due and the
    // local models are missing. Reaching the listening line is itself the check that neither holds
    // up start-up.
    write_config({{"onboarding_completed", false}, {"groq_api_key", "gsk"}, {"mode", "local"}});
    auto child = launch_until_listening();
    std::string out = child->stdout_text();
    EXPECT_NE(out.find("First-launch wizard is not part of this build"), std::string::npos);
    EXPECT_NE(out.find("Local mode: models missing, starting background download"),
              std::string::npos);
    child->send_signal(SIGTERM);
    ASSERT_TRUE(child->wait_exit(30).has_value());
}

TEST_F(StartupProcess, EventLoopAndKeyCaptureFollowTheDisplay) {
    write_quiet_config();
    {
        // The variables are removed, not set to an empty value, so the program finds no display of
        // either kind and has to choose its loop without one.
        auto headless = launch_until_listening({{"DISPLAY", std::nullopt},
                                                {"QT_QPA_PLATFORM", std::nullopt},
                                                {"WAYLAND_DISPLAY", std::nullopt}});
        const std::string out = headless->stdout_text();
        EXPECT_NE(out.find("[INFO] UI loop: QCoreApplication"), std::string::npos);
        EXPECT_NE(out.find("[ERROR] Global hotkeys unavailable: No X server found"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("Global keyboard hook active"), std::string::npos) << out;
        // Started from a menu there is no console: the shell tells the user too.
        EXPECT_NE(out.find("[WARNING] Alert: Quillet: Quillet cannot listen for its hotkeys"),
                  std::string::npos)
            << out;
        // Must end before the second half, which starts a copy on the same data directory.
        headless->send_signal(SIGTERM);
        ASSERT_TRUE(headless->wait_exit(30).has_value());
    }
    // The test environment provides an X server; without it this check cannot be made.
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "DISPLAY is not set: start scripts/test-env first";
    // The display is inherited this time. Only the Qt platform setting is taken away, so the
    // choice of loop rests with the program and not with the test environment.
    auto desktop = launch_until_listening({{"QT_QPA_PLATFORM", std::nullopt}});
    EXPECT_NE(desktop->stdout_text().find("[INFO] UI loop: QApplication on X display " +
                                          std::string(display)),
              std::string::npos)
        << desktop->stdout_text();
    // The configuration names no hotkey, so these are the default keys that the banner shows as
    // ctrl_r and alt_r.
    EXPECT_NE(desktop->stdout_text().find(
                  "[INFO] Global keyboard hook active for: right ctrl, right alt"),
              std::string::npos)
        << desktop->stdout_text();
    desktop->send_signal(SIGTERM);
    ASSERT_TRUE(desktop->wait_exit(30).has_value());
}

// Under XWayland the hotkeys and the paste work in X11 programs only; a user who finds them
// dead in half the windows is told why at start-up instead.
TEST_F(StartupProcess, AWaylandSessionIsToldThatOnlyX11ProgramsGetTheText) {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "DISPLAY is not set: start scripts/test-env first";
    write_quiet_config();
    struct Case {
        std::optional<std::string> session_type;
        std::optional<std::string> wayland_display;
        bool told;
    };
    const Case cases[] = {
        {"wayland", "wayland-0", true},
        {std::nullopt, "wayland-1", true},  // started outside the session's environment
        {"wayland", std::nullopt, true},
        {"x11", std::nullopt, false},
        {"x11", "wayland-0", false},  // a WAYLAND_DISPLAY left over in an X11 session
        {std::nullopt, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session_type.value_or("(unset)") + " / " +
                     c.wayland_display.value_or("(unset)"));
        auto child = launch_until_listening({{"QT_QPA_PLATFORM", std::nullopt},
                                             {"XDG_SESSION_TYPE", c.session_type},
                                             {"WAYLAND_DISPLAY", c.wayland_display}});
        const std::string out = child->stdout_text();
        const std::string warning = "  WARNING: This is a Wayland session: Quillet's hotkeys and "
                                    "paste reach only programs that run on XWayland";
        EXPECT_EQ(out.find(warning) != std::string::npos, c.told) << out;
        EXPECT_EQ(out.find("Notification: Quillet \u2014 Wayland session: This is a Wayland "
                           "session") != std::string::npos,
                  c.told)
            << out;
        // The hotkeys still work where they can.
        EXPECT_NE(out.find("Global keyboard hook active"), std::string::npos) << out;
        child->send_signal(SIGTERM);
        ASSERT_TRUE(child->wait_exit(30).has_value());
    }
}

}  // namespace
}  // namespace quillet
