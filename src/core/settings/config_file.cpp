#include "core/settings/config_file.h"

#include <mutex>

#include "core/util/atomic_file.h"
#include "core/util/error.h"
#include "core/util/json_file.h"

namespace quillet::config_file {

namespace {
std::mutex& config_lock() {
    static std::mutex mu;
    return mu;
}
}  // namespace

void update(const std::filesystem::path& path, const std::function<void(Json&)>& change) {
    std::lock_guard lock(config_lock());
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        throw Error(path.string() + " does not exist");
    }
    Json file;
    try {
        file = json_file::read(path);
    } catch (const json_file::ContentError& e) {
        // The file stays as it is: a rewrite would keep nothing of it.
        throw Error(path.string() + " could not be parsed: " + e.what());
    }
    if (!file.is_object())
        throw Error(path.string() + " does not hold a JSON object");
    change(file);
    atomic_file::write(path, atomic_file::dump_config_style(file), atomic_file::OWNER_ONLY);
}

}  // namespace quillet::config_file
