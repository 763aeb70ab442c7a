/*
 * Checks where DataLocations puts the config, lock, template, log, model and resource paths of a
 * described machine. A test fills a PathEnvironment with a system, a variable map, a home and an
 * executable path under a temporary directory, then compares the answers with paths built from the
 * same directory. Machine describes an installed program and Checkout a source tree, and that
 * surrounding tree decides what is_bundled reports. Some getters create the directory they return,
 * so a check that a directory is absent has to run before such a getter. The last test asks about
 * the running process instead.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/settings/paths.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {
namespace fs = std::filesystem;

// A home directory and an installed executable under a temporary directory.
struct Machine {
    testing::TempDir dir;
    // Only a path: Machine does not create it, so a directory found below it was made during the
    // test.
    fs::path home() const { return dir / "home"; }

    // The system is plain data, so the rules of all three run on whichever host builds the test.
    // The executable is opt/bin/quillet, hence the expected resources under opt, two levels above
    // it.
    PathEnvironment env(OsKind os, std::map<std::string, std::string> vars = {}) const {
        PathEnvironment e;
        e.os = os;
        e.env = std::move(vars);
        e.home = home();
        e.executable = dir / "opt" / "bin" / "quillet";
        return e;
    }
};

// One row of the packaged table. Expected paths are relative to the temporary directory, and a
// variable value starting with '!' is passed on as a relative path instead of being joined to it.
struct PackagedCase {
    const char* label;
    OsKind os;
    std::map<std::string, std::string> vars;  // values relative to the temporary directory
    const char* config_dir;
    const char* log_path;
    const char* models_dir;
    const char* resources_dir;
};

TEST(DataLocations, PackagedLayoutOfEachSystem) {
    const PackagedCase cases[] = {
        {"windows with APPDATA",
         OsKind::Windows,
         {{"APPDATA", "home/AppData/Roaming"}},
         "home/AppData/Roaming/Quillet",
         "home/AppData/Roaming/Quillet/logs/quillet.log",
         "home/AppData/Roaming/Quillet/models",
         "opt/Resources"},
        // Without APPDATA, "Quillet" sits directly in the home directory.
        {"windows without APPDATA",
         OsKind::Windows,
         {},
         "home/Quillet",
         "home/Quillet/logs/quillet.log",
         "home/Quillet/models",
         "opt/Resources"},
        {"windows with empty APPDATA",
         OsKind::Windows,
         {{"APPDATA", ""}},
         "home/Quillet",
         "home/Quillet/logs/quillet.log",
         "home/Quillet/models",
         "opt/Resources"},
        // The macOS log is outside the application data directory.
        {"macos",
         OsKind::MacOS,
         {},
         "home/Library/Application Support/Quillet",
         "home/Library/Logs/Quillet/quillet.log",
         "home/Library/Application Support/Quillet/models",
         "opt/Resources"},
        {"macos with RESOURCEPATH",
         OsKind::MacOS,
         {{"RESOURCEPATH", "bundle/res"}},
         "home/Library/Application Support/Quillet",
         "home/Library/Logs/Quillet/quillet.log",
         "home/Library/Application Support/Quillet/models",
         "bundle/res"},
        {"linux defaults",
         OsKind::Linux,
         {},
         "home/.config/quillet",
         "home/.local/state/quillet/quillet.log",
         "home/.local/share/quillet/models",
         "opt/share/quillet"},
        {"linux xdg variables",
         OsKind::Linux,
         {{"XDG_CONFIG_HOME", "cfg"},
          {"XDG_DATA_HOME", "data"},
          {"XDG_STATE_HOME", "state"},
          {"RESOURCEPATH", "res"}},
         "cfg/quillet",
         "state/quillet/quillet.log",
         "data/quillet/models",
         "res"},
        // Relative XDG values are invalid and fall back to the defaults.
        {"linux relative xdg",
         OsKind::Linux,
         {{"XDG_CONFIG_HOME", "!relative"}, {"XDG_STATE_HOME", "!relative"}},
         "home/.config/quillet",
         "home/.local/state/quillet/quillet.log",
         "home/.local/share/quillet/models",
         "opt/share/quillet"},
        // QUILLET_DATA_DIR takes every per-user file, log and models included.
        {"override",
         OsKind::Linux,
         {{"QUILLET_DATA_DIR", "mine"}},
         "mine",
         "mine/quillet.log",
         "mine/models",
         "opt/share/quillet"},
        {"override on macos",
         OsKind::MacOS,
         {{"QUILLET_DATA_DIR", "mine"}},
         "mine",
         "mine/quillet.log",
         "mine/models",
         "opt/Resources"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new tree for each row, since directories left by an earlier row would break the check
        // that the models directory does not exist yet.
        Machine m;
        std::map<std::string, std::string> vars;
        for (const auto& [k, v] : c.vars) {
            // An empty value has to stay empty: joined to the temporary directory it would become
            // a usable absolute path, and the empty APPDATA row would test something else.
            if (v.empty()) {
                vars[k] = "";
            } else if (v[0] == '!') {
                // "!relative" becomes "relative", which reaches DataLocations without a root.
                vars[k] = v.substr(1);
            } else {
                // "cfg" becomes an absolute path ending in /cfg, so the XDG rows pass the
                // absolute-path rule.
                vars[k] = (m.dir / v).string();
            }
        }
        DataLocations loc(m.env(c.os, vars));
        EXPECT_TRUE(loc.is_bundled());
        EXPECT_TRUE(loc.project_root().empty());
        // These two checks must stay ahead of get_models_dir below, which creates the directory;
        // models_dir_path just names it.
        EXPECT_EQ(loc.models_dir_path(), m.dir / c.models_dir);
        EXPECT_FALSE(fs::exists(m.dir / c.models_dir));  // named, not made
        fs::path config_dir = m.dir / c.config_dir;
        EXPECT_EQ(loc.get_config_dir(), config_dir);
        EXPECT_TRUE(fs::is_directory(config_dir));
        EXPECT_EQ(loc.get_config_path(), config_dir / "config.json");
        EXPECT_EQ(loc.get_lock_path(), config_dir / ".quillet.lock");
        EXPECT_EQ(loc.get_templates_path(), config_dir / "templates.json");
        EXPECT_EQ(loc.user_file("history.json"), config_dir / "history.json");
        // The folder for the log must exist after this call, so that a logger can open the file.
        // On macOS that is Library/Logs/Quillet, not the config directory made above.
        EXPECT_EQ(loc.get_log_path(), m.dir / c.log_path);
        EXPECT_TRUE(fs::is_directory((m.dir / c.log_path).parent_path()));
        EXPECT_EQ(loc.get_models_dir(), m.dir / c.models_dir);
        EXPECT_TRUE(fs::is_directory(m.dir / c.models_dir));
        // No row puts resources on disk, so the answer cannot depend on finding the directory
        // there.
        EXPECT_EQ(loc.get_resources_dir(), m.dir / c.resources_dir);
        EXPECT_EQ(loc.get_config_example_path(), m.dir / c.resources_dir / "config.json.example");
        EXPECT_EQ(loc.get_icons_dir(), m.dir / c.resources_dir / "icons");
    }
}

TEST(DataLocations, UnpackDirectoryWinsOverResourcePath) {
    Machine m;
    // Both sources are set, to different directories, so the result shows which one is used.
    auto env = m.env(OsKind::Windows, {{"RESOURCEPATH", (m.dir / "res").string()}});
    env.unpack_dir = m.dir / "unpacked";
    EXPECT_EQ(DataLocations(env).get_resources_dir(), m.dir / "unpacked");
}

TEST(DataLocations, PerUserDirectoriesAreCreatedPrivate) {
    Machine m;
    DataLocations loc(m.env(OsKind::Linux));
    fs::path dir = loc.get_config_dir();
    struct stat st {};
    // A failed stat would leave the mode at zero, so the test stops here rather than compare it.
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask removes the file type bits: 040700 & 0777 is 0700. A plain mkdir with mode 0777
    // under the common umask 022 would give 0755 and fail here.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A source checkout with the executable in its build tree.
struct Checkout {
    testing::TempDir dir;
    fs::path root() const { return dir / "quillet"; }
    // Builds what marks a checkout, CMakeLists.txt next to src, plus the build folder that holds
    // the executable. The home directory is left out so that a test can prove it stays absent.
    Checkout() {
        dir.write("quillet/CMakeLists.txt", "project(quillet)\n");
        fs::create_directories(root() / "src" / "app");
        fs::create_directories(root() / "build" / "test" / "src");
    }
    PathEnvironment env(OsKind os, std::map<std::string, std::string> vars = {}) const {
        PathEnvironment e;
        e.os = os;
        e.env = std::move(vars);
        e.home = dir / "home";
        // The root is four parents up: src, test, build, quillet. build/test also contains a
        // folder named src but no CMakeLists.txt, so a src folder alone must not pass for the
        // root.
        e.executable = root() / "build" / "test" / "src" / "quillet";
        return e;
    }
};

TEST(DataLocations, DevelopmentModeKeepsEverythingInTheCheckout) {
    for (OsKind os : {OsKind::Linux, OsKind::MacOS, OsKind::Windows}) {
        Checkout c;
        // The variables that move packaged files are set on purpose. If development mode read one,
        // a path below would differ or its directory would appear.
        DataLocations loc(c.env(os, {{"APPDATA", (c.dir / "appdata").string()},
                                     {"XDG_CONFIG_HOME", (c.dir / "xdg").string()}}));
        EXPECT_FALSE(loc.is_bundled());
        EXPECT_EQ(loc.project_root(), c.root());
        EXPECT_EQ(loc.get_config_path(), c.root() / "config.json");
        EXPECT_EQ(loc.get_templates_path(), c.root() / "templates.json");
        EXPECT_EQ(loc.get_lock_path(), c.root() / ".quillet.lock");
        EXPECT_EQ(loc.get_log_path(), c.root() / "quillet.log");
        EXPECT_EQ(loc.get_resources_dir(), c.root() / "resources");
        EXPECT_EQ(loc.get_config_example_path(), c.root() / "resources" / "config.json.example");
        EXPECT_EQ(loc.get_icons_dir(), c.root() / "resources" / "icons");
        // Has to come before get_models_dir, which creates the directory in this mode too.
        EXPECT_FALSE(fs::exists(c.root() / "models"));
        EXPECT_EQ(loc.get_models_dir(), c.root() / "models");
        EXPECT_TRUE(fs::is_directory(c.root() / "models"));
        // Packaged locations are never touched in development mode.
        EXPECT_FALSE(fs::exists(c.dir / "appdata"));
        // Checked after the getters have run, since they are what could have created these
        // directories.
        EXPECT_FALSE(fs::exists(c.dir / "xdg"));
        EXPECT_FALSE(fs::exists(c.dir / "home"));
    }
}

TEST(DataLocations, OverrideAppliesInDevelopmentModeButResourcesStayInTheCheckout) {
    Checkout c;
    // The override moves the user's files out of the checkout, while resources are still read from
    // the source tree.
    DataLocations loc(c.env(OsKind::Linux, {{"QUILLET_DATA_DIR", (c.dir / "data").string()}}));
    EXPECT_FALSE(loc.is_bundled());
    EXPECT_EQ(loc.get_config_path(), c.dir / "data" / "config.json");
    EXPECT_EQ(loc.get_log_path(), c.dir / "data" / "quillet.log");
    EXPECT_EQ(loc.get_models_dir(), c.dir / "data" / "models");
    EXPECT_EQ(loc.get_resources_dir(), c.root() / "resources");
}

TEST(DataLocations, AFolderWithoutSourcesIsNotACheckout) {
    Checkout c;
    // CMakeLists.txt stays in place, which shows that it is not enough by itself to select
    // development mode.
    fs::remove_all(c.root() / "src");
    EXPECT_TRUE(DataLocations(c.env(OsKind::Linux)).is_bundled());
}

TEST(DataLocations, ModelsDirectoryIsCreatedOnceAndStable) {
    Machine m;
    DataLocations loc(m.env(OsKind::Linux));
    fs::path first = loc.get_models_dir();
    // Puts a file into the directory the first call returned; a second call that cleared or remade
    // the directory would lose it.
    m.dir.write("home/.local/share/quillet/models/x", "kept");
    fs::path second = loc.get_models_dir();
    EXPECT_EQ(first, second);
    EXPECT_TRUE(fs::exists(first / "x"));  // the second call did not recreate it
}

// Depends on where the test binary lies: it has to be started from a build tree inside the
// checkout named by QUILLET_SOURCE_ROOT.
TEST(DataLocations, RunningTestBinaryIsInDevelopmentMode) {
    DataLocations loc = DataLocations::current();
    EXPECT_FALSE(loc.is_bundled());
    EXPECT_EQ(loc.project_root(), fs::path(QUILLET_SOURCE_ROOT));
}

}  // namespace
}  // namespace quillet
