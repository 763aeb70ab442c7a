#include "platform/mac/audio_feedback.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>

#include "core/audio/audio_feedback.h"

extern char** environ;

namespace quillet::mac {
namespace {

// Starts afplay with its output discarded. The child is never waited for; SIGCHLD is set
// to be ignored at start-up so finished players do not linger as zombies.
void launch_afplay(const std::string& path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"/usr/bin/afplay", path.c_str(), nullptr};
    pid_t pid = 0;
    posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

std::unique_ptr<CuePlayer> make_cue_player() {
    static bool reap = [] {
        signal(SIGCHLD, SIG_IGN);
        return true;
    }();
    (void)reap;
    return std::make_unique<SystemSoundCuePlayer>(
        [](const std::string& path) {
            std::error_code ec;
            return std::filesystem::exists(path, ec);
        },
        launch_afplay);
}

}  // namespace quillet::mac
