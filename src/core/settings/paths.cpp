#include "core/settings/paths.h"

#include <cstdlib>
#include <system_error>

#include "core/util/utf8_path.h"
#include "platform/system_calls.h"

namespace quillet {
namespace fs = std::filesystem;

namespace {

const char* const READ_VARS[] = {"APPDATA",         "RESOURCEPATH",  "QUILLET_DATA_DIR",
                                 "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"};

// Creates a directory and its missing parents. Directories we create for per-user data are
// private to the user (0700), as the XDG base-directory rules ask; existing ones are left
// as they are.
void ensure_dir(const fs::path& dir) {
    if (dir.empty())
        return;
    std::error_code ec;
    if (fs::is_directory(dir, ec))
        return;
    ensure_dir(dir.parent_path());
    system_calls::create_private_directory(dir);
}

// The checkout's root when `executable` lives somewhere below a directory that holds the
// top-level build file and the program's sources; empty otherwise.
fs::path find_checkout_root(const fs::path& executable) {
    if (executable.empty())
        return {};
    std::error_code ec;
    for (fs::path dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (fs::is_regular_file(dir / "CMakeLists.txt", ec) &&
            fs::is_directory(dir / "src" / "app", ec)) {
            return dir;
        }
        if (dir == dir.root_path())
            break;
    }
    return {};
}

}  // namespace

std::string PathEnvironment::var(const std::string& name) const {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
}

PathEnvironment PathEnvironment::current() {
    PathEnvironment e;
    e.os = host_os();
    for (const char* name : READ_VARS) {
        if (auto v = system_calls::environment_value(name))
            e.env[name] = *v;
    }
    if (auto home = system_calls::environment_value("HOME"); home && !home->empty()) {
        e.home = path_from_utf8(*home);
    } else {
        e.home = system_calls::account_home();
    }
    e.executable = system_calls::running_executable();
    return e;
}

DataLocations::DataLocations(PathEnvironment environment)
    : env_(std::move(environment)), project_root_(find_checkout_root(env_.executable)) {}

DataLocations DataLocations::current() {
    return DataLocations(PathEnvironment::current());
}

bool DataLocations::is_bundled() const {
    return project_root_.empty();
}

fs::path DataLocations::project_root() const {
    return project_root_;
}

bool DataLocations::overridden() const {
    return !env_.var("QUILLET_DATA_DIR").empty();
}

fs::path DataLocations::data_dir() const {
    if (overridden())
        return fs::absolute(path_from_utf8(env_.var("QUILLET_DATA_DIR"))).lexically_normal();
    if (!is_bundled())
        return project_root_;
    switch (env_.os) {
        case OsKind::Windows: {
            std::string appdata = env_.var("APPDATA");
            return (appdata.empty() ? env_.home : path_from_utf8(appdata)) / "Quillet";
        }
        case OsKind::MacOS:
            return env_.home / "Library" / "Application Support" / "Quillet";
        case OsKind::Linux: {
            // XDG: a relative value is invalid and must be ignored.
            fs::path base = path_from_utf8(env_.var("XDG_CONFIG_HOME"));
            if (base.empty() || base.is_relative())
                base = env_.home / ".config";
            return base / "quillet";
        }
    }
    return {};
}

fs::path DataLocations::log_dir() const {
    if (overridden() || !is_bundled())
        return data_dir();
    switch (env_.os) {
        case OsKind::Windows:
            return data_dir() / "logs";
        case OsKind::MacOS:
            return env_.home / "Library" / "Logs" / "Quillet";
        case OsKind::Linux: {
            fs::path base = path_from_utf8(env_.var("XDG_STATE_HOME"));
            if (base.empty() || base.is_relative())
                base = env_.home / ".local" / "state";
            return base / "quillet";
        }
    }
    return {};
}

fs::path DataLocations::models_dir_path() const {
    if (env_.os == OsKind::Linux && is_bundled() && !overridden()) {
        fs::path base = path_from_utf8(env_.var("XDG_DATA_HOME"));
        if (base.empty() || base.is_relative())
            base = env_.home / ".local" / "share";
        return base / "quillet" / "models";
    }
    return data_dir() / "models";
}

fs::path DataLocations::get_config_dir() const {
    fs::path dir = data_dir();
    // The checkout's root exists already; only a per-user directory may need creating.
    if (is_bundled() || overridden())
        ensure_dir(dir);
    return dir;
}

fs::path DataLocations::get_config_path() const {
    return get_config_dir() / "config.json";
}

fs::path DataLocations::get_config_example_path() const {
    return get_resources_dir() / "config.json.example";
}

fs::path DataLocations::get_log_path() const {
    fs::path dir = log_dir();
    if (is_bundled() || overridden())
        ensure_dir(dir);
    return dir / "quillet.log";
}

fs::path DataLocations::get_lock_path() const {
    return get_config_dir() / ".quillet.lock";
}

fs::path DataLocations::get_templates_path() const {
    return get_config_dir() / "templates.json";
}

fs::path DataLocations::get_models_dir() const {
    fs::path dir = models_dir_path();
    ensure_dir(dir);
    return dir;
}

fs::path DataLocations::get_icons_dir() const {
    return get_resources_dir() / "icons";
}

fs::path DataLocations::get_resources_dir() const {
    if (!is_bundled())
        return project_root_ / "resources";
    if (env_.unpack_dir && !env_.unpack_dir->empty())
        return *env_.unpack_dir;
    std::string resource_path = env_.var("RESOURCEPATH");
    if (!resource_path.empty())
        return path_from_utf8(resource_path);
    fs::path exe_dir = env_.executable.parent_path();
    if (env_.os == OsKind::Linux)
        return (exe_dir / ".." / "share" / "quillet").lexically_normal();
    return (exe_dir / ".." / "Resources").lexically_normal();
}

fs::path DataLocations::user_file(const std::string& name) const {
    return get_config_dir() / name;
}

}  // namespace quillet
