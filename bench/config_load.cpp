// load_config of a configuration file with 100 top-level keys (the defaults, nested provider
// blocks with keys, and user keys of every JSON type), as at start-up and on every settings
// dialog refresh. Prints the median, 10th and 90th percentile of repeated loads.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "core/settings/config.h"
#include "core/settings/paths.h"
#include "core/text/templates.h"
#include "core/util/atomic_file.h"

namespace fs = std::filesystem;
using quillet::Json;

int main() {
    // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
    std::string pattern = (fs::temp_directory_path() / "quillet-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return 1;
    fs::path dir = pattern;

    // Describes a made-up installation whose home, executable, data and resource paths all lie
    // under the temporary directory.
    quillet::PathEnvironment env;
    env.os = quillet::OsKind::Linux;
    env.home = dir / "home";
    env.executable = dir / "bin" / "quillet";
    env.env["QUILLET_DATA_DIR"] = (dir / "data").string();
    env.env["RESOURCEPATH"] = (dir / "res").string();
    quillet::DataLocations locations(env);
    quillet::TemplateStore templates(locations);

    Json file = quillet::DEFAULTS();
    file["groq_api_key"] = "gsk_0123456789abcdef0123456789abcdef";
    file["providers"]["groq"]["key"] = "gsk_0123456789abcdef0123456789abcdef";
    file["providers"]["openai"]["key"] = "sk-0123456789abcdef0123456789abcdef";
    file["custom_words"] = Json::array({"Quillet", "periodontitis", "Dr M\u00fcller", "CT scan"});
    // Fills up to exactly 100 top-level keys, however many the defaults bring. i only keeps the
    // names unique and rotates the value type: 0 is a string, 1 the number 1.5, 2 a list, 3 an
    // object, 4 a string again.
    for (int i = 0; file.size() < 100; ++i) {
        switch (i % 4) {
            case 0:
                file["user_text_" + std::to_string(i)] = "value \u00e9 " + std::to_string(i);
                break;
            case 1:
                file["user_number_" + std::to_string(i)] = i * 1.5;
                break;
            case 2:
                file["user_list_" + std::to_string(i)] = Json::array({"a", "b", i});
                break;
            default:
                file["user_map_" + std::to_string(i)] = Json::object({{"on", true}, {"n", i}});
        }
    }
    fs::path path = locations.get_config_path();
    quillet::atomic_file::write(path, quillet::atomic_file::dump_config_style(file));

    const int runs = 500;
    std::vector<double> us;
    us.reserve(runs);
    size_t keys = 0;
    // The first 20 loads warm up caches and are not recorded, so 520 loads leave 500 samples.
    for (int i = 0; i < runs + 20; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        quillet::Config c = quillet::load_config(locations, templates, path);
        auto t1 = std::chrono::steady_clock::now();
        // Taken after t1, so the snapshot is not part of the measured time.
        keys = c.snapshot().size();
        if (i >= 20)
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    std::printf("config_load: %zu keys, %zu bytes, %d runs\n", keys,
                static_cast<size_t>(fs::file_size(path)), runs);
    // With 500 sorted samples these are indexes 250, 50 and 450.
    std::printf("config_load: median %.1f us, p10 %.1f us, p90 %.1f us\n", us[us.size() / 2],
                us[us.size() / 10], us[us.size() * 9 / 10]);
    fs::remove_all(dir);
    // A load that lost or added top-level keys would have timed something else, so any count other
    // than 100 makes the run fail.
    return keys == 100 ? 0 : 1;
}
