// Restart with real processes: a copy that holds the single-instance lock asks for a
// restart and ends; the new copy must find the lock free, get the same arguments and run in
// a session of its own. This test program plays both copies (chosen by an environment
// variable before GoogleTest starts).
#include "platform/restart.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/instance_lock.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

constexpr const char* ROLE = "QUILLET_RESTART_TEST_ROLE";
constexpr const char* DIR = "QUILLET_RESTART_TEST_DIR";
// "replace": the first copy's own file is replaced before the restart, as a package upgrade
// does; "remove": it is deleted.
constexpr const char* UPGRADE = "QUILLET_RESTART_TEST_UPGRADE";

// The copy that is running: takes the lock, arranges the restart, lingers a little with
// the lock held (the new copy must not start before it ends), then ends.
[[noreturn]] void play_first_copy(const std::filesystem::path& dir) {
    auto lock = platform::InstanceLock::try_acquire(dir / "quillet.lock");
    if (!lock)
        std::_Exit(3);
    ::setenv(ROLE, "second", 1);
    if (const char* upgrade = std::getenv(UPGRADE)) {
        const auto self = std::filesystem::read_symlink("/proc/self/exe");
        if (std::string(upgrade) == "replace") {
            std::filesystem::copy_file(self, self.string() + ".new");
            std::filesystem::rename(self.string() + ".new", self);
        } else {
            std::filesystem::remove(self);
        }
    }
    try {
        platform::start_after_exit(platform::own_command_line(), dir / "quillet.lock");
    } catch (const std::exception& e) {
        std::printf("RESTART FAILED: %s\n", e.what());
        std::fflush(stdout);
        std::_Exit(4);
    }
    std::ofstream(dir / "first.pid") << ::getpid();
    std::printf("RESTART ARRANGED\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::ofstream(dir / "first.ended") << "1";
    std::_Exit(0);
}

// The new copy: reports whether it got the lock, its arguments and its session.
[[noreturn]] void play_second_copy(const std::filesystem::path& dir, int argc, char** argv) {
    bool first_ended = std::filesystem::exists(dir / "first.ended");
    auto lock = platform::InstanceLock::try_acquire(dir / "quillet.lock");
    std::ofstream out(dir / "second.txt.part");
    out << (lock ? "locked" : "refused") << "\n"
        << (first_ended ? "after" : "before") << "\n"
        << (::getsid(0) == ::getpid() ? "own-session" : "shared-session") << "\n";
    for (int i = 1; i < argc; ++i)
        out << argv[i] << "\n";
    out.close();
    std::filesystem::rename(dir / "second.txt.part", dir / "second.txt");
    std::_Exit(0);
}

// Runs before main: the copies never reach GoogleTest.
const bool g_role = [] {
    const char* role = std::getenv(ROLE);
    const char* dir = std::getenv(DIR);
    if (role == nullptr || dir == nullptr)
        return false;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string a; std::getline(cmdline, a, '\0');)
        args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    if (std::string(role) == "first")
        play_first_copy(dir);
    play_second_copy(dir, static_cast<int>(argv.size()), argv.data());
}();

std::string self_exe() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

TEST(Restart, NewCopyStartsAfterTheLockIsFreeWithTheSameArguments) {
    testing::TempDir dir;
    testing::ChildProcess first({self_exe(), "--gtest_filter=-*", "an argument with spaces", ""},
                                {{ROLE, "first"}, {DIR, dir.path().string()}});
    ASSERT_TRUE(first.wait_for_stdout("RESTART ARRANGED", 10)) << first.stderr_text();
    auto status = first.wait_exit(10);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);

    // Quickly: the lock is free as soon as the first copy has ended (the fallback after the
    // lock wait would hide a waiter that holds the lock itself).
    auto ended = std::chrono::steady_clock::now();
    for (int i = 0; i < 200 && !std::filesystem::exists(dir / "second.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(dir / "second.txt")) << "the new copy never started";
    EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::seconds(3));
    std::ifstream in(dir / "second.txt");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"locked", "after", "own-session", "--gtest_filter=-*",
                                        "an argument with spaces", ""}));
}

// The restart after an upgrade starts the new file at the old path; with the file gone the
// restart fails with a reason the tray can show, instead of a copy that never comes.
TEST(Restart, AfterTheProgramFileWasReplacedOrRemoved) {
    for (const std::string upgrade : {"replace", "remove"}) {
        SCOPED_TRACE(upgrade);
        testing::TempDir dir;
        auto copy = dir / "quillet-under-test";
        std::filesystem::copy_file(self_exe(), copy);
        copy = std::filesystem::canonical(copy);  // as /proc shows it, with TMPDIR resolved
        testing::ChildProcess first({copy.string(), "--gtest_filter=-*"},
                                    {{ROLE, "first"},
                                     {DIR, dir.path().string()},
                                     {UPGRADE, upgrade}});
        auto status = first.wait_exit(30);
        ASSERT_TRUE(status.has_value());
        if (upgrade == "remove") {
            EXPECT_EQ(status->code, 4);
            EXPECT_NE(first.stdout_text().find("RESTART FAILED: Cannot restart: the program file " +
                                               copy.string() + " has been removed"),
                      std::string::npos)
                << first.stdout_text();
            continue;
        }
        EXPECT_EQ(status->code, 0) << first.stdout_text() << first.stderr_text();
        for (int i = 0; i < 200 && !std::filesystem::exists(dir / "second.txt"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(std::filesystem::exists(dir / "second.txt")) << "the new copy never started";
    }
}

TEST(Restart, OwnCommandLineNamesThisProgram) {
    auto argv = platform::own_command_line();
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv[0], self_exe());
}

}  // namespace
}  // namespace quillet
