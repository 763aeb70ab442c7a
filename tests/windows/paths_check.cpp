// Where the packaged program keeps its files on Windows, with the real environment and the
// real folder calls, run under Wine by scripts/check-windows-members --run: %APPDATA%\Quillet
// and its logs and models folders, made with their missing parents; the profile folder when
// APPDATA is unset; QUILLET_DATA_DIR, relative values included. The folders carry names
// that the ANSI code page spells differently from UTF-8 (Jürgen) or not at all (Δημήτρης),
// as a user's profile folder may.
//
// sources: src/core/settings/paths.cpp src/platform/windows/system_calls.cpp
#include <windows.h>

#include <cstdlib>
#include <string>

#include "core/settings/paths.h"
#include "windows/check.h"

namespace fs = std::filesystem;
using quillet::DataLocations;
using namespace quillet::windows_check;

namespace {

void set(const wchar_t* name, const fs::path& value) {
    ::_wputenv_s(name, value.c_str());
}

void unset(const wchar_t* name) {
    ::_wputenv_s(name, L"");
}

void appdata_layout(const fs::path& dir) {
    // Wine hands the Unix HOME on; Windows has none, so the rules must not need it.
    unset(L"HOME");
    unset(L"QUILLET_DATA_DIR");
    fs::path appdata = dir / L"J\u00fcrgen" / "Roaming" / "not yet made";
    set(L"APPDATA", appdata);
    DataLocations here = DataLocations::current();
    CHECK(here.is_bundled());
    fs::path data = appdata / "Quillet";
    CHECK_EQ(here.get_config_path().string(), (data / "config.json").string());
    CHECK(fs::is_directory(data));
    CHECK_EQ(here.get_log_path().string(), (data / "logs" / "quillet.log").string());
    CHECK(fs::is_directory(data / "logs"));
    CHECK_EQ(here.get_models_dir().string(), (data / "models").string());
    CHECK(fs::is_directory(data / "models"));
    CHECK_EQ(here.user_file("history.json").string(), (data / "history.json").string());
}

void profile_when_appdata_is_unset(const fs::path& dir) {
    unset(L"HOME");
    unset(L"QUILLET_DATA_DIR");
    unset(L"APPDATA");
    fs::path profile = dir / "Users" / L"\u0394\u03b7\u03bc\u03ae\u03c4\u03c1\u03b7\u03c2";
    set(L"USERPROFILE", profile);
    DataLocations here = DataLocations::current();
    CHECK_EQ(here.get_config_dir().string(), (profile / "Quillet").string());
    CHECK(fs::is_directory(profile / "Quillet"));
}

void data_dir_override(const fs::path& dir) {
    unset(L"HOME");
    set(L"APPDATA", dir / "Roaming");
    fs::path portable = dir / L"\u65e5\u672c\u8a9e";
    set(L"QUILLET_DATA_DIR", portable);
    DataLocations here = DataLocations::current();
    CHECK_EQ(here.get_config_path().string(), (portable / "config.json").string());
    CHECK_EQ(here.get_log_path().string(), (portable / "quillet.log").string());
    CHECK_EQ(here.get_models_dir().string(), (portable / "models").string());
    CHECK(!fs::exists(dir / "Roaming" / "Quillet"));

    // A relative value is taken from the working folder, once, as an absolute path.
    CHECK(::SetCurrentDirectoryW(dir.c_str()) != 0);
    set(L"QUILLET_DATA_DIR", L"relative\\data");
    DataLocations relative = DataLocations::current();
    CHECK_EQ(relative.get_config_dir().string(), (dir / "relative" / "data").string());
    CHECK(fs::is_directory(dir / "relative" / "data"));
    wchar_t temp[MAX_PATH + 1];
    ::GetTempPathW(MAX_PATH + 1, temp);
    ::SetCurrentDirectoryW(temp);  // so the folder can be removed
}

}  // namespace

int main() {
    return run_parts({
        {"APPDATA layout", appdata_layout},
        {"profile when APPDATA is unset", profile_when_appdata_is_unset},
        {"QUILLET_DATA_DIR", data_dir_override},
    });
}
