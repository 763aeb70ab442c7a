#include "core/settings/config.h"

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
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) return static_cast<long long>(v.get<double>());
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

}  // namespace quillet
