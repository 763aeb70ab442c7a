#include "core/settings/config.h"

#include <cmath>
#include <limits>

#include "core/util/logging.h"

namespace quillet {

Config::Config(Json object) : data_(object.is_object() ? std::move(object) : Json::object()) {}

Config& Config::operator=(const Config& other) {
    if (this != &other) replace_all(other.snapshot());
    return *this;
}

bool Config::contains(std::string_view key) const {
    std::shared_lock lock(mu_);
    return data_.contains(key);
}

Json Config::get(std::string_view key) const {
    std::shared_lock lock(mu_);
    auto it = data_.find(key);
    return it == data_.end() ? Json() : *it;
}

std::string Config::get_string(std::string_view key, std::string_view fallback) const {
    Json v = get(key);
    return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

bool Config::get_bool(std::string_view key, bool fallback) const {
    Json v = get(key);
    return v.is_boolean() ? v.get<bool>() : fallback;
}

double Config::get_number(std::string_view key, double fallback) const {
    Json v = get(key);
    return v.is_number() ? v.get<double>() : fallback;
}

long long Config::get_int(std::string_view key, long long fallback) const {
    Json v = get(key);
    if (v.is_number_unsigned()) {
        const auto u = v.get<unsigned long long>();
        return u <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                   ? static_cast<long long>(u)
                   : fallback;
    }
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        // Converting a double beyond the range (or NaN) is undefined behaviour.
        constexpr double TWO_TO_63 = 9223372036854775808.0;
        const double d = v.get<double>();
        return d >= -TWO_TO_63 && d < TWO_TO_63 ? static_cast<long long>(d) : fallback;
    }
    return fallback;
}

std::vector<std::string> Config::get_string_list(std::string_view key) const {
    Json v = get(key);
    std::vector<std::string> out;
    if (!v.is_array()) return out;
    for (const auto& item : v) {
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

bool Config::first_report(std::string_view key, const Json& value) const {
    std::lock_guard lock(reported_mu_);
    const std::string text = value.dump(-1, ' ', true, Json::error_handler_t::replace);
    return reported_.insert(std::string(key) + '\0' + text).second;
}

void Config::set(std::string_view key, Json value) {
    std::unique_lock lock(mu_);
    data_[std::string(key)] = std::move(value);
}

void Config::erase(std::string_view key) {
    std::unique_lock lock(mu_);
    data_.erase(std::string(key));
}

Json Config::snapshot() const {
    std::shared_lock lock(mu_);
    return data_;
}

void Config::replace_all(Json object) {
    std::unique_lock lock(mu_);
    data_ = object.is_object() ? std::move(object) : Json::object();
}

int recording_sample_rate(const Config& config) {
    const Json v = config.get("sample_rate");
    if (v.is_null() && !config.contains("sample_rate"))
        return DEFAULT_SAMPLE_RATE;
    if (v.is_number()) {
        const double hz = v.get<double>();
        if (hz >= MIN_SAMPLE_RATE && hz <= MAX_SAMPLE_RATE && hz == std::floor(hz))
            return static_cast<int>(hz);
    }
    if (config.first_report("sample_rate", v)) {
        std::string shown = v.dump(-1, ' ', true, Json::error_handler_t::replace);
        if (shown.size() > 40)
            shown = shown.substr(0, 40) + "...";
        logging::get("config")->warn(
            "sample_rate {} is not a whole number of hertz from {} to {}; recording at {} Hz",
            shown, MIN_SAMPLE_RATE, MAX_SAMPLE_RATE, DEFAULT_SAMPLE_RATE);
    }
    return DEFAULT_SAMPLE_RATE;
}

}  // namespace quillet
