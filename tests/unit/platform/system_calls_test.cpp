// The POSIX member of the core's system calls: what the core relies on from each call (modes
// that ignore the umask, replace-in-one-step, errors that name the path, environment
// defaults that never override the user, socket addresses in both families).
#include "platform/system_calls.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/util/error.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quillet::system_calls {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;

// Keeps only the permission bits, dropping the file type that st_mode also carries. If stat fails,
// the zeroed struct makes this return 0 and the expectation marks the test as failed.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Runs a test body under a given umask and puts the old one back.
class Umask {
  public:
    // umask() can only be read by setting it, so the call that installs the new mask also yields
    // the one to restore. The mask belongs to the whole process, not to this thread.
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

  private:
    mode_t old_;
};

TEST(SystemCalls, WrittenFilesGetTheAskedModeWhateverTheUmaskOrTheOldFile) {
    struct Case {
        const char* name;
        bool existing_world_writable;
        std::optional<unsigned> mode;
        unsigned expected;
    };
    const Case cases[] = {
        {"new owner-only file", false, 0600u, 0600u},
        {"owner-only over a world-writable file", true, 0600u, 0600u},
        {"new file without a mode follows the umask", false, std::nullopt, 0600u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Explicit modes run under umask 0, so nothing but the call itself can narrow the file to
        // 0600. The case without a mode runs under 077, which strips group and other bits and so
        // must give 0600 too.
        Umask mask(c.mode ? 0 : 077);
        testing::TempDir dir;
        if (c.existing_world_writable) {
            // The old text is longer than "new", so a write that failed to discard it would leave
            // a tail and fail the comparison below.
            dir.write("f", "old contents that are longer");
            fs::permissions(dir / "f", fs::perms::all);
        }
        write_file_synced(dir / "f", "new", c.mode);
        EXPECT_EQ(dir.read("f"), "new");
        EXPECT_EQ(mode_of(dir / "f"), c.expected);
    }
}

TEST(SystemCalls, AFailedWriteNamesThePathAndLeavesNothing) {
    testing::TempDir dir;
    fs::path target = dir / "missing" / "f.tmp";
    try {
        write_file_synced(target, "x", 0600u);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        std::string message = e.what();
        EXPECT_NE(message.find("cannot write"), std::string::npos) << message;
        EXPECT_NE(message.find(target.string()), std::string::npos) << message;
    }

    // A write that fails part-way (here: a file-size limit of one byte, in a child process so
    // the limit stays there) removes the half-written file.
    fs::path partial = dir / "partial.tmp";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, crossing the limit makes write() fail with EFBIG instead of
        // killing the child. The text is 18 bytes, so it cannot fit in the one byte allowed.
        rlimit one_byte{1, 1};
        ::setrlimit(RLIMIT_FSIZE, &one_byte);
        // Failure is the default: the status becomes 0 only if an Error names the path and the
        // partial file is gone. The child reports through its exit status because its memory is
        // separate from the parent's, and _exit keeps it from running the parent's exit handlers
        // or the remaining tests.
        int status = 1;
        try {
            write_file_synced(partial, "more than one byte", 0600u);
        } catch (const Error& e) {
            std::string message = e.what();
            if (message.find("cannot write " + partial.string()) != std::string::npos &&
                !fs::exists(partial))
                status = 0;
        }
        ::_exit(status);
    }
    int status = -1;
    // Waiting also makes sure the child has finished before the temporary directory is removed.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the failed write either did not report or left " << partial;
}

TEST(SystemCalls, ReplaceSwapsInOneStepAndAFailureKeepsBothFiles) {
    testing::TempDir dir;
    dir.write("store.json", "old");
    dir.write("store.json.tmp", "new");
    replace_file(dir / "store.json.tmp", dir / "store.json");
    EXPECT_EQ(dir.read("store.json"), "new");
    EXPECT_FALSE(fs::exists(dir / "store.json.tmp"));

    // A directory cannot be replaced by a file: the old directory stays, the side file too.
    fs::create_directory(dir / "folder");
    dir.write("side", "data");
    try {
        // The message must name the destination, not the side file, as that is what the caller
        // wanted to change.
        replace_file(dir / "side", dir / "folder");
        FAIL() << "expected an error";
    } catch (const Error& e) {
        std::string message = e.what();
        EXPECT_NE(message.find("cannot replace " + (dir / "folder").string()), std::string::npos)
            << message;
    }
    EXPECT_EQ(dir.read("side"), "data");
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

TEST(SystemCalls, PrivateDirectoriesAreOwnerOnlyAndExistingOnesAreLeftAlone) {
    // With no umask in force, 0700 has to come from create_private_directory itself.
    Umask mask(0);
    testing::TempDir dir;
    create_private_directory(dir / "new");
    EXPECT_EQ(mode_of(dir / "new"), 0700u);

    // 0750 differs from both 0700 and the 0777 that umask 0 would allow, so a changed mode on the
    // existing directory would show.
    fs::create_directory(dir / "shared");
    fs::permissions(dir / "shared", fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec);
    EXPECT_NO_THROW(create_private_directory(dir / "shared"));
    EXPECT_EQ(mode_of(dir / "shared"), 0750u);

    dir.write("plain-file", "x");
    // The parent is a regular file, so nothing can be created below it; this surfaces as
    // filesystem_error, unlike the Error that the write and replace calls throw.
    EXPECT_THROW(create_private_directory(dir / "plain-file" / "below"), fs::filesystem_error);
}

TEST(SystemCalls, LocalTimeAndOffsetFollowTheZoneAndSummerTime) {
    struct Case {
        const char* zone;
        std::time_t t;
        int year, month, day, hour, minute;
        long offset;
    };
    // POSIX zone strings, so no time-zone database is needed.
    const Case cases[] = {
        {"UTC0", 0, 1970, 1, 1, 0, 0, 0},
        {"IST-5:30", 0, 1970, 1, 1, 5, 30, 19800},
        {"EST5", 0, 1969, 12, 31, 19, 0, -18000},
        {"UTC0", 1781827200, 2026, 6, 19, 0, 0, 0},
        // New York's rules: winter and summer time.
        {"EST5EDT,M3.2.0,M11.1.0", 1768478400, 2026, 1, 15, 7, 0, -18000},
        {"EST5EDT,M3.2.0,M11.1.0", 1782907200, 2026, 7, 1, 8, 0, -14400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        // The C library re-reads TZ at tzset(), so it follows each change of the variable.
        // ScopedEnv ends with the loop body, which lets the tzset() after the loop pick up the
        // restored zone.
        ScopedEnv tz("TZ", c.zone);
        ::tzset();
        std::optional<std::tm> tm = local_time(c.t);
        ASSERT_TRUE(tm.has_value());
        EXPECT_EQ(tm->tm_year + 1900, c.year);
        EXPECT_EQ(tm->tm_mon + 1, c.month);
        EXPECT_EQ(tm->tm_mday, c.day);
        EXPECT_EQ(tm->tm_hour, c.hour);
        EXPECT_EQ(tm->tm_min, c.minute);
        // POSIX zone strings count west as positive while the offset counts east as positive:
        // "IST-5:30" gives +19800 and "EST5" gives -18000. For New York in July noon UTC reads
        // 08:00, an offset of -14400.
        EXPECT_EQ(utc_offset_seconds(c.t), c.offset);
    }
    ::tzset();
}

TEST(SystemCalls, EnvironmentIsReadAsItIsAndDefaultsNeverOverrideTheUser) {
    const char* name = "QUILLET_TEST_MODEL_CACHE";
    {
        // A null value makes ScopedEnv remove the variable for this block, so the default has a
        // gap to fill.
        ScopedEnv unset(name, nullptr);
        set_environment_default(name, "/models");
        ASSERT_NE(std::getenv(name), nullptr);
        EXPECT_STREQ(std::getenv(name), "/models");
    }
    {
        ScopedEnv users(name, "/home/me/cache");
        set_environment_default(name, "/models");
        EXPECT_STREQ(std::getenv(name), "/home/me/cache");
    }
    // Reading: unset, set but empty, and a UTF-8 value, byte for byte.
    {
        ScopedEnv unset(name, nullptr);
        EXPECT_EQ(environment_value(name), std::nullopt);
    }
    {
        ScopedEnv empty(name, "");
        // Set but empty is a value of its own and must not be folded into the nullopt that means
        // unset.
        EXPECT_EQ(environment_value(name), std::optional<std::string>(""));
    }
    {
        ScopedEnv greek(name, "/home/\u0394\u03b7\u03bc\u03ae\u03c4\u03c1\u03b7\u03c2");
        EXPECT_EQ(environment_value(name),
                  std::optional<std::string>("/home/\u0394\u03b7\u03bc\u03ae\u03c4\u03c1\u03b7\u03c2"));
    }
}

TEST(SystemCalls, SocketAddressesRoundTripAndNamesAreRefused) {
    struct Case {
        const char* text;
        bool ipv6;
    };
    // The last address is IPv4-mapped: it still counts as IPv6 and has to print back in its mixed
    // notation.
    const Case numeric[] = {{"127.0.0.1", false}, {"0.0.0.0", false}, {"192.168.1.20", false},
                            {"::1", true},        {"::", true},       {"fe80::1", true},
                            {"::ffff:10.0.0.2", true}};
    for (const Case& c : numeric) {
        SCOPED_TRACE(c.text);
        std::optional<SocketAddress> a = socket_address(c.text, 8443);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->ipv6, c.ipv6);
        // The size must match the family, since socket calls take the address length along with
        // the pointer. The port is stored in network byte order, hence ntohs below.
        EXPECT_EQ(a->size, c.ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        if (c.ipv6)
            EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6*>(a->get())->sin6_port), 8443);
        else
            EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(a->get())->sin_port), 8443);
        EXPECT_EQ(numeric_host(a->get()), c.text);
    }
    // Parsing is strict: a short form such as "1.2.3", an octet above 255 or a trailing space is
    // refused, and "localhost" yields no address rather than a lookup.
    for (const char* bad : {"localhost", "1.2.3", "256.1.1.1", ":::", "", "127.0.0.1 "}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(socket_address(bad, 80).has_value());
    }
    EXPECT_EQ(numeric_host(nullptr), "");
}

TEST(SystemCalls, ThreadNamesAreCutToWhatTheSystemKeeps) {
    std::string seen;
    // The name is set on a short-lived thread so the test runner's own thread keeps its name.
    // join() comes before seen is read, which makes the shared string free of a race.
    std::thread([&] {
        name_this_thread("whisper-transcribe-worker");
        char name[64] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        seen = name;
    }).join();
    // Linux keeps 15 bytes and a NUL, and pthread_setname_np rejects longer names outright, so the
    // name has to be cut before the call. "whisper-" is 8 bytes and "transcr" 7.
    EXPECT_EQ(seen, "whisper-transcr");
}

TEST(SystemCalls, TheRunningExecutableIsThisTestProgram) {
    fs::path exe = running_executable();
    EXPECT_TRUE(exe.is_absolute()) << exe;
    // Renaming the test binary in the build means changing this string too.
    EXPECT_EQ(exe.filename(), "test_unit_platform");
}

}  // namespace
}  // namespace quillet::system_calls
