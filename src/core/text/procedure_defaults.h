#pragma once
// The dentist's preset values per procedure (anaesthetic, suture type, implant system, ...),
// kept in Config under "procedure_defaults" as procedure id -> key -> text. Prompt building
// reads them through the "procedure_id.key" references of the templates' expected fields.
//
// Threading: as Config (each single-key read or write is atomic). set_for() replaces the
// whole "procedure_defaults" key; the caller persists that key with save_config_key.
#include <string>
#include <string_view>

#include "core/settings/config.h"

namespace quillet::procedure_defaults {

// The whole mapping (an empty object when absent or not an object).
Json get_all(const Config& config);
// One procedure's mapping key -> value (an empty object when absent).
Json get_for(const Config& config, std::string_view procedure_id);
// The value named by "procedure_id.key" (split at the first full stop) as text; empty for a
// reference without a full stop, or a missing, empty or false value.
std::string get_value(const Config& config, std::string_view reference);
// Replaces one procedure's mapping in `config`: values converted to text and trimmed, those
// empty after trimming left out.
void set_for(Config& config, std::string_view procedure_id, const Json& values);

// How a stored value reads as text (strings as they are, numbers and booleans as written).
std::string value_text(const Json& value);

}  // namespace quillet::procedure_defaults
