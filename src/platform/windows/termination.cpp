// The C runtime's signal() for SIGTERM and SIGINT (Ctrl+C in the console).
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <ctime>

#include "platform/system_calls.h"
#include "platform/termination.h"

namespace quillet::platform {
namespace {

volatile int g_log_fd = -1;
volatile long g_utc_offset_s = 0;

void on_signal(int signo) {
    using namespace std::chrono;
    long long ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    char line[160];
    std::size_t len =
        format_signal_line(line, sizeof line, ms, g_utc_offset_s,
                           signo == SIGTERM ? "SIGTERM received \xE2\x80\x94 shutting down"
                                            : "SIGINT received \xE2\x80\x94 shutting down");
    _write(1, line, static_cast<unsigned>(len));
    if (g_log_fd >= 0)
        _write(g_log_fd, line, static_cast<unsigned>(len));
    _exit(0);
}

}  // namespace

void install_termination_handlers(const std::filesystem::path& log_path) {
    if (!log_path.empty()) {
        int fd = -1;
        // By its wide name: a narrow name is read in the ANSI code page, which cannot name
        // every profile folder (C:\Users\Δημήτρης). In text mode, so the line ends in CR LF
        // like the logger's lines on Windows.
        if (_wsopen_s(&fd, log_path.c_str(), _O_WRONLY | _O_APPEND | _O_TEXT | _O_NOINHERIT,
                     _SH_DENYNO, _S_IREAD | _S_IWRITE) == 0) {
            g_log_fd = fd;
        }
    }
    _tzset();
    // The offset in force now, summer time included, as the logger's local times use.
    g_utc_offset_s = system_calls::utc_offset_seconds(std::time(nullptr));
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
}

void survive_closed_output() {}

}  // namespace quillet::platform
