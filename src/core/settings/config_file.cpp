#include "core/settings/config_file.h"

#include <mutex>

#include "core/util/atomic_file.h"
#include "core/util/error.h"
#include "core/util/json_error.h"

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
        file = Json::parse(atomic_file::read(path));
    } catch (const Json::parse_error& e) {
        throw Error(path.string() + " is not valid JSON: " + json_error_text(e));
    }
    if (!file.is_object())
        throw Error(path.string() + " does not hold a JSON object");
    change(file);
    atomic_file::write(path, atomic_file::dump_config_style(file), atomic_file::OWNER_ONLY);
}

}  // namespace quillet::config_file
