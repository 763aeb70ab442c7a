#pragma once
// Restarting the program: a new copy is started once this process has ended and released
// the single-instance lock, so the lock cannot refuse it and two copies never run at once.
//
// Members: linux/ (a waiting child in its own session that execs the program).
//
// Threading: call from any thread; returns at once. The caller then ends the process.
#include <filesystem>
#include <string>
#include <vector>

namespace quillet::platform {

// The running program's own command line: the executable's path followed by the arguments
// it was started with. Throws quillet::Error when the system cannot tell.
std::vector<std::string> own_command_line();

// Starts `argv` (argv[0] is the executable to run) in a new session after this process has
// ended and the lock on `lock_path` can be taken (it is let go again at once, for the new
// copy to take). Waits at most `lock_wait_seconds` for the lock after this process ends,
// then starts the copy anyway (it then reports "already running" itself). Throws
// quillet::Error when the waiting process cannot be created.
void start_after_exit(const std::vector<std::string>& argv, const std::filesystem::path& lock_path,
                      double lock_wait_seconds = 10.0);

}  // namespace quillet::platform
