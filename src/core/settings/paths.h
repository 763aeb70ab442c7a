#pragma once
// Where every file of the program lives. The rules are a pure function of the system kind,
// the environment, the home directory and the executable's location, so that the Windows,
// macOS and Linux layouts are all tested on any machine.
//
// Two ways of running: packaged (installed) and development (started from the build tree of
// a source checkout: some directory above the executable holds CMakeLists.txt and src/app/;
// per-user files then sit in the checkout's root and shipped data in <root>/resources).
// Packaged Windows: %APPDATA%\Quillet (home when unset), log in its "logs". Packaged macOS:
// ~/Library/Application Support/Quillet, log in ~/Library/Logs/Quillet. Packaged Linux
// follows the XDG base directories: per-user files in $XDG_CONFIG_HOME/quillet, models in
// $XDG_DATA_HOME/quillet/models, the log in $XDG_STATE_HOME/quillet. QUILLET_DATA_DIR, when
// set, puts every per-user file (configuration, stores, lock, log, models) in that one
// directory, in either mode.
//
// Threading: immutable after construction; accessors are safe from any thread. Accessors
// that return a writable location create its directory first (errors reach the caller as
// std::filesystem::filesystem_error).
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/util/os_kind.h"

namespace quillet {

struct PathEnvironment {
    OsKind os = host_os();
    std::map<std::string, std::string> env;  // only the variables the rules read, in UTF-8
    std::filesystem::path home;
    std::filesystem::path executable;  // absolute path of the running program
    // Set when the package runner unpacked the program somewhere (frozen bundles).
    std::optional<std::filesystem::path> unpack_dir;

    // The values of the running process (environment, $HOME or the account's home folder
    // from the system, the running executable).
    static PathEnvironment current();
    // The value of a variable, or empty when unset.
    std::string var(const std::string& name) const;
};

class DataLocations {
  public:
    explicit DataLocations(PathEnvironment environment);
    // The locations of the running process.
    static DataLocations current();

    bool is_bundled() const;
    // The checkout's top directory in development mode; empty when packaged.
    std::filesystem::path project_root() const;

    std::filesystem::path get_config_dir() const;
    std::filesystem::path get_config_path() const;
    std::filesystem::path get_config_example_path() const;
    std::filesystem::path get_log_path() const;
    std::filesystem::path get_lock_path() const;
    std::filesystem::path get_templates_path() const;
    std::filesystem::path get_models_dir() const;
    // The folder get_models_dir returns, without creating it.
    std::filesystem::path models_dir_path() const;
    std::filesystem::path get_icons_dir() const;
    // Read-only data shipped with the program (builtin_templates.json, ...).
    std::filesystem::path get_resources_dir() const;
    // A per-user file in the configuration directory (history.json, audit.json, ...).
    std::filesystem::path user_file(const std::string& name) const;

  private:
    PathEnvironment env_;
    // The directory holding every per-user file (created on request).
    std::filesystem::path data_dir() const;
    std::filesystem::path log_dir() const;
    bool overridden() const;  // QUILLET_DATA_DIR is set

    std::filesystem::path project_root_;  // empty when packaged
};

}  // namespace quillet
