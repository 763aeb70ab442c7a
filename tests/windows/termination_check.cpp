// The Windows termination handler, run under Wine by scripts/check-windows-members --run:
// a child copy of this program installs the handlers and raises SIGTERM or SIGINT; it must
// end at once with status 0, having written the log line, in the log's own layout and in
// the child's local time, to its standard output and after the existing log contents. The
// log sits in folders whose names the ANSI code page cannot spell, as a user's profile
// folder may; there the logger opens it too, and the line follows the logger's lines, with
// the same CR LF line end.
//
// sources: src/platform/windows/termination.cpp src/platform/signal_line.cpp src/platform/windows/system_calls.cpp src/core/util/logging.cpp
#include <windows.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/util/logging.h"
#include "platform/termination.h"
#include "windows/check.h"

namespace fs = std::filesystem;
using namespace quillet::windows_check;

namespace {

constexpr DWORD NEVER_REACHED = 3;

// The child: install, raise, and only reach the end if the handler did not end us. Its log
// is quillet.log in its working folder, which the parent sets by its wide name (a command
// line in the code page could not carry every folder name). "logging" first starts the
// logger on that file and logs a line, as start-up does, then raises SIGTERM.
int child(const std::string& which) {
    fs::path log = fs::current_path() / "quillet.log";
    if (which == "logging") {
        quillet::logging::init(log);
        quillet::logging::get()->info("Listening...");
    }
    quillet::platform::install_termination_handlers(log);
    ::raise(which == "SIGINT" ? SIGINT : SIGTERM);
    return NEVER_REACHED;
}

struct ChildRun {
    DWORD status = 0;
    std::string output;
};

// Starts this program as the child in `folder`, with standard output going to a file in `dir`.
ChildRun run_child(const fs::path& dir, const fs::path& folder, const char* which) {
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
    std::wstring command = L"\"" + std::wstring(self) + L"\" --child " +
                           std::wstring(which, which + std::strlen(which));
    PROCESS_INFORMATION process{};
    ChildRun run;
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                          folder.c_str(), &start, &process)) {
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

// The log file's lines end in CR LF on Windows, the logger's and the handler's alike.
std::string with_crlf(const std::string& lines) {
    std::string out;
    for (char c : lines) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Within two minutes of `expected`: the child's line was written moments ago.
bool within_two_minutes(long long offset, long long expected) {
    return offset > expected - 120 && offset < expected + 120;
}

void ends_with_the_line(const fs::path& dir, const wchar_t* folder_name, const char* which,
                        const wchar_t* zone, long long expected_offset) {
    fs::path folder = dir / folder_name;
    fs::create_directories(folder);
    fs::path log = folder / "quillet.log";
    spill(log, "2026-12-14 09:30:01,123 [INFO] Listening...\n");
    ::_wputenv_s(L"TZ", zone);
    ChildRun run = run_child(dir, folder, which);
    CHECK(run.status == 0);
    std::string expected_tail = std::string(" [INFO] ") + which + " received \xE2\x80\x94 shutting down\n";
    CHECK(contains(run.output, expected_tail));
    CHECK(within_two_minutes(shown_offset(run.output), expected_offset));
    std::string contents = slurp(log);
    CHECK(contents.rfind("2026-12-14 09:30:01,123 [INFO] Listening...\n", 0) == 0);
    std::string added = contents.substr(std::min(contents.size(), std::size_t{44}));
    CHECK_EQ(added, with_crlf(run.output));
}

// Start-up's order: the logger empties the file and writes to it, then the handler's line
// follows the logger's, in the file and on standard output alike.
void follows_the_loggers_lines(const fs::path& dir) {
    fs::path folder = dir / L"\u0394\u03b7\u03bc\u03ae\u03c4\u03c1\u03b7\u03c2";  // Δημήτρης
    fs::create_directories(folder);
    spill(folder / "quillet.log", "a line of the last run\n");
    ::_wputenv_s(L"TZ", L"UTC0");
    ChildRun run = run_child(dir, folder, "logging");
    CHECK(run.status == 0);
    std::string contents = slurp(folder / "quillet.log");
    CHECK(!contains(contents, "last run"));
    std::size_t listening = contents.find(" [INFO] Listening...\r\n");
    std::size_t signal = contents.find(" [INFO] SIGTERM received \xE2\x80\x94 shutting down\r\n");
    CHECK(listening != std::string::npos);
    CHECK(signal != std::string::npos && signal > listening);
    CHECK_EQ(contents, with_crlf(run.output));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--child")
        return child(argv[2]);
    return run_parts({
        {"SIGTERM in UTC",
         [](const fs::path& dir) { ends_with_the_line(dir, L"logs", "SIGTERM", L"UTC0", 0); }},
        // Names that the code page (here 1252) spells differently from UTF-8, or not at all.
        {"SIGINT east of UTC",
         [](const fs::path& dir) {
             ends_with_the_line(dir, L"J\u00fcrgen", "SIGINT", L"IST-5:30", 19800);
         }},
        // December: New York is on standard time.
        {"SIGTERM west of UTC",
         [](const fs::path& dir) {
             ends_with_the_line(dir, L"\u65e5\u672c\u8a9e", "SIGTERM", L"EST5EDT", -18000);
         }},
        {"after the logger's lines", follows_the_loggers_lines},
    });
}
