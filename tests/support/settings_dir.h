#pragma once
// A private data directory and resources directory for loading configurations, with a
// template store over them.
#include <sys/stat.h>

#include <memory>

#include "core/settings/config.h"
#include "core/settings/paths.h"
#include "core/text/templates.h"
#include "support/temp_dir.h"

namespace quillet::testing {

inline const char* const TEST_BUILTINS = R"([
  {"id": "default", "name": "General Cleanup", "prompt": "clean it", "builtin": true},
  {"id": "email", "name": "E-mail", "prompt": "as e-mail", "builtin": true}
])";

class SettingsDir {
  public:
    SettingsDir() {
        dir.write("res/builtin_templates.json", TEST_BUILTINS);
        PathEnvironment env;
        env.os = OsKind::Linux;
        env.home = dir / "home";
        env.executable = dir / "bin" / "quillet";
        env.env["QUILLET_DATA_DIR"] = (dir / "data").string();
        env.env["RESOURCEPATH"] = (dir / "res").string();
        locations = std::make_unique<DataLocations>(env);
        templates = std::make_unique<TemplateStore>(*locations);
    }

    std::filesystem::path config_path() const { return dir / "data" / "config.json"; }
    void write_config(const std::string& bytes) const { dir.write("data/config.json", bytes); }
    std::string config_bytes() const { return dir.read("data/config.json"); }
    Json config_file() const { return Json::parse(config_bytes()); }
    std::filesystem::path templates_path() const { return dir / "data" / "templates.json"; }

    Config load(std::filesystem::path* aside = nullptr) {
        return load_config(*locations, *templates, std::nullopt, aside);
    }

    static unsigned mode_of(const std::filesystem::path& p) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0)
            return 0;
        return st.st_mode & 0777;
    }

    TempDir dir;
    std::unique_ptr<DataLocations> locations;
    std::unique_ptr<TemplateStore> templates;
};

}  // namespace quillet::testing
