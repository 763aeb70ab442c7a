// The waiting child: forked now, it blocks on a pipe whose only write end belongs to this
// process, so end-of-file means this process is gone; then it waits for the lock to be free
// and becomes the new copy with execv. Between fork and exec only async-signal-safe calls
// are made (the parent has other threads), so every string is prepared before the fork.
#include "platform/restart.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string_view>

#include "core/util/error.h"

namespace quillet::platform {

std::vector<std::string> own_command_line() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        throw Error("Cannot find the running program's file: " + ec.message());
    // After an upgrade the running file is gone and the link says so; the new version sits
    // at the same path, and that is the one to start.
    std::string path = exe.string();
    constexpr std::string_view DELETED = " (deleted)";
    if (path.ends_with(DELETED)) {
        path.erase(path.size() - DELETED.size());
        if (!std::filesystem::exists(path, ec))
            throw Error("Cannot restart: the program file " + path +
                        " has been removed; start Quillet again by hand");
    }
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail())
        throw Error("Cannot read the running program's command line");
    std::vector<std::string> argv{path};
    size_t start = raw.find('\0');  // skip the original argv[0]: the path above replaces it
    while (start != std::string::npos && start + 1 < raw.size()) {
        size_t end = raw.find('\0', start + 1);
        argv.push_back(raw.substr(start + 1, end - start - 1));
        start = end;
    }
    return argv;
}

void start_after_exit(const std::vector<std::string>& argv, const std::filesystem::path& lock_path,
                      double lock_wait_seconds) {
    if (argv.empty())
        throw Error("Cannot restart: no program to start");
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string lock = lock_path.string();
    const long tries = lock_wait_seconds > 0 ? static_cast<long>(lock_wait_seconds / 0.05) + 1 : 1;
    long max_fd = ::sysconf(_SC_OPEN_MAX);
    if (max_fd < 0 || max_fd > 65536)
        max_fd = 65536;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw Error(std::string("Cannot restart: ") + std::strerror(errno));
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        throw Error(std::string("Cannot restart: ") + std::strerror(err));
    }
    if (pid == 0) {
        ::close(fds[1]);
        // A fork keeps every descriptor, close-on-exec or not, and the lock belongs to the
        // open file: the waiter would hold the very lock it waits for. Drop them all now
        // (the ones without close-on-exec, such as standard output, go to the new copy).
        for (int fd = 3; fd < max_fd; ++fd) {
            if (fd == fds[0])
                continue;
            int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0 && (flags & FD_CLOEXEC))
                ::close(fd);
        }
        ::setsid();  // its own session and process group: a terminal's Ctrl+C is not shared
        char byte;
        while (::read(fds[0], &byte, 1) != 0) {
            if (errno != EINTR)
                break;
        }
        ::close(fds[0]);
        int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            struct timespec pause {
                0, 50 * 1000 * 1000
            };
            for (long i = 0; i < tries; ++i) {
                if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                    ::flock(fd, LOCK_UN);
                    break;
                }
                ::nanosleep(&pause, nullptr);
            }
            ::close(fd);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[0]);
    // fds[1] stays open (close-on-exec) until this process ends: that is the signal.
}

}  // namespace quillet::platform
