// Start-up time of the real program: launch to the "Listening..." line (the idle loop),
// median of repeated launches, with and without an X display.
//
// The microphone query (PortAudio initialising its back ends) is timed separately and
// taken out: the banner is flushed right before the query and the line after it (the empty
// line, or the no-microphone warning) right after, so the gap between the arrival of the
// banner's closing rule and of the next line on standard output is the query's time.
//
// Usage: bench_startup [runs]   (default 15)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
const std::string RULE(50, '=');

struct Run {
    double total_ms = -1;  // launch to "Listening..."
    double query_ms = -1;  // the microphone query
    double cpu_ms = -1;    // user + system CPU time of the whole run (load-independent)
};

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::vector<std::string> environment(const std::string& data_dir, bool with_display) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        if (entry.rfind("QUILLET_DATA_DIR=", 0) == 0)
            continue;
        if (!with_display &&
            (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("QT_QPA_PLATFORM=", 0) == 0)) {
            continue;
        }
        out.push_back(entry);
    }
    out.push_back("QUILLET_DATA_DIR=" + data_dir);
    return out;
}

std::optional<Run> launch_once(const std::string& binary, const std::string& data_dir,
                               bool with_display) {
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> env = environment(data_dir, with_display);
    std::vector<char*> c_env;
    for (auto& e : env)
        c_env.push_back(e.data());
    c_env.push_back(nullptr);
    std::string arg0 = binary;
    char* argv[] = {arg0.data(), nullptr};

    pid_t pid = -1;
    Clock::time_point t0 = Clock::now();
    int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        return std::nullopt;
    }

    Run run;
    std::string pending;
    int rules = 0;
    double rule_at = -1;
    char buf[4096];
    while (run.total_ms < 0) {
        pollfd p{out_pipe[0], POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0)
            break;
        ssize_t n = read(out_pipe[0], buf, sizeof buf);
        if (n <= 0)
            break;
        double now = ms_since(t0);
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (rule_at >= 0 && run.query_ms < 0)
                run.query_ms = now - rule_at;
            if (line == RULE && ++rules == 3)
                rule_at = now;
            if (line.rfind("  Listening...", 0) == 0)
                run.total_ms = now;
        }
    }
    kill(pid, SIGTERM);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    close(out_pipe[0]);
    if (run.total_ms < 0 || run.query_ms < 0)
        return std::nullopt;
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    std::string binary = std::string(QUILLET_BINARY_DIR) + "/src/quillet";
    char pattern[] = "/tmp/quillet-bench-startup-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    std::string data_dir = pattern;
    std::ofstream(data_dir + "/config.json")
        << "{\n    \"onboarding_completed\": true,\n    \"groq_api_key\": \"gsk_bench\"\n}\n";

    const char* display = std::getenv("DISPLAY");
    std::vector<bool> variants = {false};
    if (display && *display)
        variants.push_back(true);

    int status = 0;
    std::printf(
        "start-up to the idle loop, %d launches each (target: under 150 ms without "
        "the microphone query)\n",
        runs);
    for (bool with_display : variants) {
        launch_once(binary, data_dir, with_display);  // warm the page cache
        std::vector<double> total, query, without_query, cpu;
        for (int i = 0; i < runs; ++i) {
            auto r = launch_once(binary, data_dir, with_display);
            if (!r) {
                std::fprintf(stderr, "a launch did not reach the idle loop\n");
                status = 1;
                continue;
            }
            total.push_back(r->total_ms);
            query.push_back(r->query_ms);
            without_query.push_back(r->total_ms - r->query_ms);
            cpu.push_back(r->cpu_ms);
        }
        if (total.empty())
            continue;
        double excl = median(without_query);
        std::printf(
            "  %-34s median %7.1f ms  microphone query %6.1f ms  without it %6.1f ms "
            "(%.2fx of target)\n    CPU time of the whole run (with the query) %6.1f ms\n",
            with_display ? "QApplication on X display:" : "QCoreApplication (headless):",
            median(total), median(query), excl, excl / 150.0, median(cpu));
    }
    std::filesystem::remove_all(data_dir);
    return status;
}
