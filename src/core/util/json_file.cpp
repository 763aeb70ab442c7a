#include "core/util/json_file.h"

#include <fmt/format.h>

#include "core/util/atomic_file.h"
#include "core/util/json_error.h"

namespace quillet::json_file {

using Json = nlohmann::ordered_json;

Json parse(std::string_view text, int max_depth) {
    // `depth` counts the arrays and objects around the one that starts.
    auto limit_depth = [max_depth](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth >= max_depth) {
            throw ContentError(
                fmt::format("arrays and objects are nested more than {} levels deep", max_depth));
        }
        return true;
    };
    try {
        return Json::parse(text, limit_depth);
    } catch (const Json::exception& e) {
        // Syntax errors, and numbers too large for a double (out_of_range.406).
        throw ContentError(json_error_text(e));
    }
}

Json read(const std::filesystem::path& path, int max_depth) {
    return parse(atomic_file::read(path), max_depth);
}

}  // namespace quillet::json_file
