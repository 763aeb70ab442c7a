#pragma once
// Ending the process on SIGTERM and Ctrl+C (SIGINT): one log line ("SIGTERM received —
// shutting down", or the SIGINT form) on standard output and in the log file, then the
// process ends at once with status 0. Nothing is cleaned up: no recording is finished and
// no file is flushed beyond what is already written, exactly as if the power went.
//
// The handler is async-signal-safe: the line is formatted with integer arithmetic from a
// clock read and the UTC offset captured at installation, and written with write(2) to
// standard output and to a descriptor of the log file opened (in append mode) here.
//
// Members: linux/ (POSIX sigaction; the macOS form too), windows/ (the C runtime's signal()).
//
// Threading: install once from the main thread at start-up, before the banner.
#include <cstddef>
#include <filesystem>

namespace quillet::platform {

// `log_path` may be empty (logging to standard output only).
void install_termination_handlers(const std::filesystem::path& log_path);

// A reader that goes away (the other end of `quillet | tee`) must cost at most the lines it
// would have read: writes then fail instead of ending the process. Child processes get the
// default back. Call first thing at start-up, before anything is written. No-op where
// writes to a closed pipe never end a process (Windows).
void survive_closed_output();

// The log line for a signal time, formatted as the log layout does; exposed so the layout
// can be tested against the logger's. `epoch_ms` is wall time, `utc_offset_s` the local
// offset east of UTC. Writes at most `capacity` bytes into `out`, returns the length.
std::size_t format_signal_line(char* out, std::size_t capacity, long long epoch_ms,
                               long utc_offset_s, const char* message);

}  // namespace quillet::platform
