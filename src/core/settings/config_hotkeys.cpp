// The resolution of the configured hotkey names into the key codes of this system.
#include <fmt/format.h>

#include "core/settings/config.h"
#include "core/util/logging.h"
#include "core/util/text.h"

namespace quillet {
namespace {

logging::Logger log() {
    return logging::get("config");
}

}  // namespace

std::set<unsigned> resolve_hotkey_codes(const Config& config, OsKind os) {
    const auto& map = KEYCODE_MAP(os);
    std::string name = config.get_string("hotkey");
    if (name.empty()) {
        log()->error("No hotkey configured");
        throw HotkeyError("No hotkey configured");
    }
    auto it = map.find(name);
    if (it == map.end()) {
        // std::map keeps its names in plain character order ("f10" before "f2").
        std::vector<std::string> names;
        for (const auto& [n, code] : map)
            names.push_back(n);
        std::string line =
            fmt::format("Unknown hotkey '{}'. Options: {}", name, text::join(names, ", "));
        log()->error("{}", line);
        throw HotkeyError(line);
    }
    std::set<unsigned> codes{it->second};
    log()->info("hotkey: {} (keycode {})", name, logging::hex_code(it->second));

    std::string secondary = config.get_string("hotkey_secondary");
    if (!secondary.empty()) {
        auto sit = map.find(secondary);
        if (sit == map.end()) {
            log()->warn("Unknown secondary hotkey '{}', ignoring", secondary);
        } else {
            codes.insert(sit->second);
            log()->info("hotkey_secondary: {} (keycode {})", secondary,
                        logging::hex_code(sit->second));
        }
    }
    return codes;
}

std::set<unsigned> resolve_lock_keycodes(const Config& config, OsKind os) {
    if (!config.get_bool("double_tap_lock", true))
        return {};
    const auto& map = KEYCODE_MAP(os);
    std::set<unsigned> codes;
    for (const char* key : {"hotkey", "hotkey_secondary"}) {
        auto it = map.find(config.get_string(key));
        if (it != map.end())
            codes.insert(it->second);
    }
    return codes;
}

}  // namespace quillet
