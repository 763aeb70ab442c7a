#pragma once
// Runs a real program as a child process for process-level tests: environment changes,
// standard output and error collected in the background, waiting for a line, signals, and
// the exit status. The child is killed and reaped when the object goes away.
//
// Threading: use from one test thread; output is collected by a thread of its own.
#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillet::testing {

struct ExitStatus {
    bool exited = false;  // ended by exit(); otherwise by a signal
    int code = -1;        // exit code, or the signal number when !exited
};

class ChildProcess {
  public:
    // `env` changes the inherited environment: a value sets a variable, nullopt removes it.
    ChildProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::optional<std::string>>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until standard output contains `text`; false at time-out or when output ended
    // without it.
    bool wait_for_stdout(const std::string& text, double timeout_s);
    std::string stdout_text() const;
    std::string stderr_text() const;
    void send_signal(int signo);
    // The exit status, or nullopt if the child is still running after `timeout_s`.
    std::optional<ExitStatus> wait_exit(double timeout_s);
    bool running();

  private:
    void read_loop(int out_fd, int err_fd);

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string out_, err_;
    bool output_closed_ = false;
    std::thread reader_;
};

// Runs a shell command line (fixed strings and our own paths only) and returns what it
// printed on standard output; empty when it could not be started.
std::string command_output(const std::string& command);

}  // namespace quillet::testing
