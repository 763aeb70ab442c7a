// POSIX signal handling for SIGTERM and SIGINT (also the macOS form).
#include "platform/termination.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>

#include "platform/system_calls.h"

namespace quillet::platform {
namespace {

// Written once before the handlers are installed, then only read by the handler.
volatile sig_atomic_t g_log_fd = -1;
volatile long g_utc_offset_s = 0;

constexpr const char* TERM_MESSAGE = "SIGTERM received \xE2\x80\x94 shutting down";
constexpr const char* INT_MESSAGE = "SIGINT received \xE2\x80\x94 shutting down";

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void on_signal(int signo) {
    int saved_errno = errno;
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    long long ms = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    char line[160];
    std::size_t len = format_signal_line(line, sizeof line, ms, g_utc_offset_s,
                                         signo == SIGTERM ? TERM_MESSAGE : INT_MESSAGE);
    write_all(STDOUT_FILENO, line, len);
    if (g_log_fd >= 0)
        write_all(g_log_fd, line, len);
    errno = saved_errno;
    ::_exit(0);
}

}  // namespace

void install_termination_handlers(const std::filesystem::path& log_path) {
    if (!log_path.empty()) {
        g_log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    g_utc_offset_s = system_calls::utc_offset_seconds(std::time(nullptr));

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // Block the other one while handling, so the two lines never interleave.
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGINT);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void survive_closed_output() {
    ::signal(SIGPIPE, SIG_IGN);
    // An ignored signal stays ignored across exec: the programs we start (the browser behind
    // a link, the restarted copy) get the default back in the child, before they exec.
    ::pthread_atfork(nullptr, nullptr, [] { ::signal(SIGPIPE, SIG_DFL); });
}

}  // namespace quillet::platform
