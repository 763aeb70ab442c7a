#include "core/records/audit.h"

#include <cmath>
#include <ctime>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/util/text.h"
#include "platform/system_calls.h"

namespace quillet {

namespace {
constexpr double TIMESTAMP_TOLERANCE = 0.001;
}

Audit::Audit(std::filesystem::path path, Clock& clock)
    : store_({std::move(path), "audit", MAX_ENTRIES, MAX_AGE_SECONDS}, clock) {}

Json Audit::counts_from_map(const EntityMap& entity_map) {
    Json counts = Json::object();
    for (const auto& [placeholder, original] : entity_map) {
        std::string_view name = placeholder;
        // Brackets come off wherever they are, as a strip would take them.
        while (!name.empty() && (name.front() == '[' || name.front() == ']'))
            name.remove_prefix(1);
        while (!name.empty() && (name.back() == '[' || name.back() == ']'))
            name.remove_suffix(1);
        size_t underscore = name.rfind('_');
        std::string category(underscore == std::string_view::npos ? name
                                                                  : name.substr(0, underscore));
        counts[category] = counts.value(category, 0) + 1;
    }
    return counts;
}

std::optional<double> Audit::add_entry(std::string_view raw_text, std::string_view redacted_text,
                                       const EntityMap& entity_map, std::string_view provider,
                                       std::string_view model, std::string_view source,
                                       const AuditExtras& extras) {
    std::string raw = text::trim(raw_text);
    if (raw.empty())
        return std::nullopt;
    Json entry = Json::object();
    entry["timestamp"] = 0.0;  // keeps the field first; set under the lock below
    entry["raw_text"] = raw;
    entry["redacted_text"] = text::trim(redacted_text);
    entry["counts"] = counts_from_map(entity_map);
    entry["redaction_count"] = entity_map.size();
    entry["provider"] = std::string(provider);
    entry["model"] = std::string(model);
    entry["source"] = (source == "pwa") ? "pwa" : "desktop";
    if (extras.recording_started_at)
        entry["recording_started_at"] = *extras.recording_started_at;
    if (extras.recording_ended_at)
        entry["recording_ended_at"] = *extras.recording_ended_at;
    if (extras.silence_segments.is_array() && !extras.silence_segments.empty()) {
        entry["silence_segments"] = extras.silence_segments;
    }
    if (!extras.procedure_class.empty())
        entry["procedure_class"] = extras.procedure_class;
    if (extras.defaults_applied)
        entry["defaults_applied"] = *extras.defaults_applied;
    if (!extras.dismissed_fields.empty())
        entry["dismissed_fields"] = extras.dismissed_fields;
    if (!extras.remaining_fields.empty())
        entry["remaining_fields"] = extras.remaining_fields;

    auto lock = store_.lock();
    Json entries = store_.read();
    const double now = store_.clock().now();
    entry["timestamp"] = now;
    entries.push_back(std::move(entry));
    if (!store_.write(store_.purge(entries)))
        return std::nullopt;
    return now;
}

bool Audit::update_entry(double timestamp, const Json& fields) {
    if (!fields.is_object() || fields.empty())
        return false;
    auto lock = store_.lock();
    Json entries = store_.read();
    for (auto& entry : entries) {
        if (!entry.is_object())
            continue;
        auto it = entry.find("timestamp");
        if (it == entry.end() || !it->is_number())
            continue;
        if (std::fabs(it->get<double>() - timestamp) > TIMESTAMP_TOLERANCE)
            continue;
        for (auto f = fields.begin(); f != fields.end(); ++f)
            entry[f.key()] = f.value();
        return store_.write(entries);
    }
    return false;
}

std::vector<Json> Audit::get_recent(size_t limit) { return store_.recent(limit); }

void Audit::clear_all() { store_.clear(); }

std::string Audit::format_counts(const Json& counts) {
    if (!counts.is_object() || counts.empty())
        return "no redactions";
    std::map<std::string, std::string> sorted;  // byte order = code-point order in UTF-8
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        const Json& n = it.value();
        std::string number;
        if (n.is_number_integer() || n.is_number_unsigned()) {
            number = n.dump();
        } else if (n.is_number_float() && std::floor(n.get<double>()) == n.get<double>()) {
            number = fmt::format("{}", static_cast<long long>(n.get<double>()));
        } else {
            number = n.is_string() ? n.get<std::string>() : n.dump();
        }
        sorted[it.key()] = number;
    }
    std::vector<std::string> parts;
    for (const auto& [category, number] : sorted)
        parts.push_back(category + "×" + number);
    return text::join(parts, " · ");
}

std::string Audit::format_timestamp(double timestamp) {
    if (timestamp == 0 || !std::isfinite(timestamp))
        return "?";
    std::time_t t = static_cast<std::time_t>(std::floor(timestamp));
    std::optional<std::tm> tm = system_calls::local_time(t);
    if (!tm)
        return "?";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &*tm);
    return buf;
}

}  // namespace quillet
