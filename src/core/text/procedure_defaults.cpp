/*
 * Turns preset values of mixed JSON types into text and keeps them in one Config entry. Reads
 * narrow from the whole mapping to one procedure to one key, and a wrong shape at each level
 * counts as empty. Writes edit a local copy of the mapping and put it back with a single set().
 */
#include "core/text/procedure_defaults.h"

#include "core/util/text.h"

namespace quillet::procedure_defaults {

namespace {
constexpr const char* KEY = "procedure_defaults";
}

// true gives "true" and 0 gives "0"; null, false, "" and empty containers give no text. Strings
// skip dump(), which would add quotes.
std::string value_text(const Json& value) {
    if (value.is_null() || (value.is_boolean() && !value.get<bool>()))
        return {};
    if (value.is_string())
        return value.get<std::string>();
    if ((value.is_array() || value.is_object()) && value.empty())
        return {};
    return value.dump();
}

Json get_all(const Config& config) {
    Json all = config.get(KEY);
    return all.is_object() ? all : Json::object();
}

Json get_for(const Config& config, std::string_view procedure_id) {
    Json all = get_all(config);
    auto it = all.find(std::string(procedure_id));
    if (it == all.end() || !it->is_object())
        return Json::object();
    return *it;
}

std::string get_value(const Config& config, std::string_view reference) {
    size_t dot = reference.find('.');
    if (reference.empty() || dot == std::string_view::npos)
        return {};
    Json values = get_for(config, reference.substr(0, dot));
    // "a.b.c" looks up key "b.c" under procedure "a".
    auto it = values.find(std::string(reference.substr(dot + 1)));
    if (it == values.end())
        return {};
    return value_text(*it);
}

void set_for(Config& config, std::string_view procedure_id, const Json& values) {
    Json all = get_all(config);
    // Starting empty means a key missing from values is dropped, and values that is not an object
    // clears the procedure. The number 2 is stored as "2".
    Json cleaned = Json::object();
    if (values.is_object()) {
        for (auto it = values.begin(); it != values.end(); ++it) {
            std::string v = text::trim(value_text(it.value()));
            if (!v.empty())
                cleaned[it.key()] = v;
        }
    }
    all[std::string(procedure_id)] = std::move(cleaned);
    config.set(KEY, std::move(all));
}

}  // namespace quillet::procedure_defaults
