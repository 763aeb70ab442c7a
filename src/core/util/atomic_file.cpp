/*
 * Replaces files through a side file next to the target, reads them back whole, and turns JSON
 * into text in two layouts. The dump functions only build strings, so a caller passes their result
 * to write. keep_aside renames a damaged file, leaving nothing at the path for a later write to
 * replace.
 */
#include "core/util/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/util/error.h"
#include "platform/system_calls.h"

namespace quillet::atomic_file {
namespace fs = std::filesystem;

namespace {
std::string sys_reason() { return std::strerror(errno); }
}  // namespace

void write(const fs::path& path, std::string_view bytes, std::optional<unsigned> mode) {
    fs::path tmp = path;
    tmp += ".tmp";
    system_calls::write_file_synced(tmp, bytes, mode);
    try {
        system_calls::replace_file(tmp, path);
    } catch (const Error&) {
        // The error_code form cannot throw, so a failed removal does not hide the error being
        // rethrown.
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw;
    }
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(fmt::format("cannot read {}: {}", path.string(), sys_reason()));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw Error(fmt::format("cannot read {}", path.string()));
    return ss.str();
}

std::string dump_config_style(const nlohmann::ordered_json& value) {
    return value.dump(4, ' ', true) + "\n";
}

std::string dump_store_style(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

fs::path keep_aside(const fs::path& path) {
    std::time_t now = std::time(nullptr);
    // Without a local time, the zeroed tm still formats, as 19000100-000000.
    std::tm tm = system_calls::local_time(now).value_or(std::tm{});
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    fs::path target = path;
    target += std::string(".broken-") + stamp;
    // Calls within one second share a stamp, so later names gain -1, -2 and so on.
    for (int i = 1; fs::exists(target); ++i) {
        target = path;
        target += fmt::format(".broken-{}-{}", stamp, i);
    }
    fs::rename(path, target);
    return target;
}

}  // namespace quillet::atomic_file
