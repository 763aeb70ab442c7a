// The Windows termination handler, run under Wine by scripts/check-windows-members --run:
// a child copy of this program installs the handlers and raises SIGTERM or SIGINT; it must
// end at once with status 0, having written the log line, in the log's own layout and in
// the child's local time, to its standard output and after the existing log contents.
//
// sources: src/platform/windows/termination.cpp src/platform/signal_line.cpp src/platform/windows/system_calls.cpp
#include <windows.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/termination.h"
#include "windows/check.h"

namespace fs = std::filesystem;
using namespace quillet::windows_check;

namespace {

constexpr DWORD NEVER_REACHED = 3;

// The child: install, raise, and only reach the end if the handler did not end us.
int child(const std::string& log_path, const std::string& which) {
    quillet::platform::install_termination_handlers(log_path);
    ::raise(which == "SIGINT" ? SIGINT : SIGTERM);
    return NEVER_REACHED;
}

struct ChildRun {
    DWORD status = 0;
    std::string output;
};

// Starts this program as the child with standard output going to a file.
ChildRun run_child(const fs::path& dir, const fs::path& log, const char* which) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    fs::path out_path = dir / (std::string(which) + ".out");
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = ::CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdOutput = out;
    start.hStdError = out;
    start.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --child \"" + log.wstring() +
                           L"\" " + std::wstring(which, which + std::strlen(which));
    PROCESS_INFORMATION process{};
    ChildRun run;
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &start, &process)) {
        ::CloseHandle(out);
        run.status = 0xFFFFFFFF;
        return run;
    }
    ::WaitForSingleObject(process.hProcess, 60000);
    ::GetExitCodeProcess(process.hProcess, &run.status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(out);
    run.output = slurp(out_path);
    // Standard output is a text-mode descriptor on Windows: its line ends are CR LF.
    run.output.erase(std::remove(run.output.begin(), run.output.end(), '\r'), run.output.end());
    return run;
}

// Seconds east of UTC that the line's local time shows, against the real time now.
long long shown_offset(const std::string& line) {
    std::tm tm{};
    if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<long long>(::_mkgmtime(&tm) - std::time(nullptr));
}

// Within two minutes of `expected`: the child's line was written moments ago.
bool within_two_minutes(long long offset, long long expected) {
    return offset > expected - 120 && offset < expected + 120;
}

void ends_with_the_line(const fs::path& dir, const char* which, const wchar_t* zone,
                        long long expected_offset) {
    fs::path log = dir / "quillet.log";
    spill(log, "2026-12-14 09:30:01,123 [INFO] Listening...\n");
    ::_wputenv_s(L"TZ", zone);
    ChildRun run = run_child(dir, log, which);
    CHECK(run.status == 0);
    std::string expected_tail = std::string(" [INFO] ") + which + " received \xE2\x80\x94 shutting down\n";
    CHECK(contains(run.output, expected_tail));
    CHECK(within_two_minutes(shown_offset(run.output), expected_offset));
    std::string contents = slurp(log);
    CHECK(contents.rfind("2026-12-14 09:30:01,123 [INFO] Listening...\n", 0) == 0);
    std::string added = contents.substr(std::min(contents.size(), std::size_t{44}));
    CHECK_EQ(added, run.output);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--child")
        return child(argv[2], argv[3]);
    return run_parts({
        {"SIGTERM in UTC",
         [](const fs::path& dir) { ends_with_the_line(dir, "SIGTERM", L"UTC0", 0); }},
        {"SIGINT east of UTC",
         [](const fs::path& dir) { ends_with_the_line(dir, "SIGINT", L"IST-5:30", 19800); }},
        // December: New York is on standard time.
        {"SIGTERM west of UTC",
         [](const fs::path& dir) { ends_with_the_line(dir, "SIGTERM", L"EST5EDT", -18000); }},
    });
}
