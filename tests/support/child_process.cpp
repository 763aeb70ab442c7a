/*
 * Runs a program through posix_spawn with its stdout and stderr on pipes, and one reader thread
 * copies both into strings until the pipes end. The strings and the closed flag are shared under
 * mu_, and cv_ wakes waiters on each change. The exit status is set only in wait_exit(), which
 * reaps the child; signalling, running() and the destructor consult it first, so a reaped pid is
 * not signalled.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace quillet::testing {
namespace {

std::vector<std::string> merged_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // Splits at the first '=' only, so "OPTS=a=b" becomes name OPTS with value "a=b". Entries
        // without '=' are dropped.
        auto eq = entry.find('=');
        if (eq != std::string::npos)
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars)
        out.push_back(name + "=" + value);
    return out;
}

// The pointers refer to the buffers of `strings`, which must stay alive and unmodified while the
// result is in use. The closing null is how exec-style calls find the end.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& env) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the started program; the dup2 copies on
    // descriptors 1 and 2 lack the flag and stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> args = argv;
    std::vector<std::string> envs = merged_environment(env);
    auto c_args = c_strings(args);
    auto c_envs = c_strings(envs);
    // argv[0] must be a path, because posix_spawn does not search PATH. Errors come back as the
    // return value, hence strerror(rc) below.
    int rc = posix_spawn(&pid_, c_args[0], &actions, nullptr, c_args.data(), c_envs.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or the reader would never see end of file and joining
    // it would hang.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    // Started last, so a failed spawn leaves no thread behind. The reader takes over both read
    // ends and closes them.
    reader_ = std::thread([this, o = out_pipe[0], e = err_pipe[0]] { read_loop(o, e); });
}

ChildProcess::~ChildProcess() {
    // running() may itself reap the child, in which case there is nothing to kill. The join comes
    // after the kill because the reader ends only when both pipes do.
    if (!status_ && running()) {
        kill(pid_, SIGKILL);
        wait_exit(10.0);
    }
    if (reader_.joinable())
        reader_.join();
}

void ChildProcess::read_loop(int out_fd, int err_fd) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    char buf[4096];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up also leads to a read, since buffered bytes may remain; the stream counts
            // as ended only when read returns 0 or fails. Its descriptor then becomes -1, which
            // poll ignores.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            // Held only for the append, so readers of the text are not blocked while the thread
            // sits in poll.
            std::lock_guard lock(mu_);
            (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
            cv_.notify_all();
        }
    }
    std::lock_guard lock(mu_);
    output_closed_ = true;
    cv_.notify_all();
}

bool ChildProcess::wait_for_stdout(const std::string& text, double timeout_s) {
    std::unique_lock lock(mu_);
    // Searches everything collected so far, so text printed before the call matches at once. The
    // wait also ends when output closes, hence the second search to tell the two apart.
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] {
        return out_.find(text) != std::string::npos || output_closed_;
    }) && out_.find(text) != std::string::npos;
}

std::string ChildProcess::stdout_text() const {
    std::lock_guard lock(mu_);
    return out_;
}

std::string ChildProcess::stderr_text() const {
    std::lock_guard lock(mu_);
    return err_;
}

void ChildProcess::send_signal(int signo) {
    // Once reaped, the pid may belong to an unrelated process.
    if (!status_)
        kill(pid_, signo);
}

std::optional<ExitStatus> ChildProcess::wait_exit(double timeout_s) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!status_) {
        int raw = 0;
        // WNOHANG returns 0 while the child runs. The deadline is tested after this call, so a
        // time-out of 0 still checks once.
        pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            ExitStatus s;
            s.exited = WIFEXITED(raw);
            // exit(3) gives exited = true and code 3; a SIGKILL gives exited = false and code 9.
            s.code = s.exited ? WEXITSTATUS(raw) : WTERMSIG(raw);
            status_ = s;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Let the reader drain what the child wrote before it ended.
    std::unique_lock lock(mu_);
    // May add up to five seconds to `timeout_s`. The result is ignored: the status is returned
    // even if a pipe is still open.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return output_closed_; });
    return status_;
}

// Not a pure query: if the child has ended, this reaps it, stores the status and waits for the
// output to drain.
bool ChildProcess::running() {
    return !status_ && !wait_exit(0).has_value();
}

std::string command_output(const std::string& command) {
    std::string out;
    // Only standard output is piped; the exit status from pclose is dropped.
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace quillet::testing
