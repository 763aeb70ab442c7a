#pragma once
// The X-Device-ID the transcription client sends: stable across runs for one machine and
// user, and opaque (it reveals neither the machine id nor the user name, and cannot be turned
// back into them). It is the SHA-256 of a fixed salt, the machine's id and the user name. On a
// system without a machine id, a random id is made once and kept in the configuration
// directory (owner-only) in its place.
//
// Threading: plain functions; call once at start-up and keep the result.
#include <filesystem>
#include <string>
#include <vector>

namespace quillet::device_id {

struct Sources {
    // Tried in order; the first that holds a non-blank id wins.
    std::vector<std::filesystem::path> machine_id_files;
    // Where the random stand-in id lives when no machine id exists.
    std::filesystem::path config_dir;
    std::string user;

    // /etc/machine-id and /var/lib/dbus/machine-id, the given directory, and the user from
    // USER or LOGNAME.
    static Sources for_this_system(const std::filesystem::path& config_dir);
};

// Name of the stand-in file in the configuration directory.
inline constexpr const char* FALLBACK_FILE = "device_id";

// 64 lower-case hexadecimal digits. Never fails: when even the stand-in file cannot be
// written, a random id for this run is used (and a warning logged).
std::string get_device_id(const Sources& sources);

}  // namespace quillet::device_id
