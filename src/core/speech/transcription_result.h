#pragma once
// TranscriptionResult: what every way of turning speech into text returns (the transcription
// service's JSON reply, the local recogniser, the local pipeline). It is a JSON object so that
// members the program does not know (new reply members of the service) travel along
// untouched; the accessors read the members the program relies on.
//
// Members: text, raw, language, latency_ms, word_count; when present translated_to,
// translated_from, cleanup_applied, cleanup_error; engine, redaction_count,
// redaction_replaced, provider (local mode); error (a cancelled local dictation).
//
// Threading: a plain value; not shared between threads without a copy.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillet {

class TranscriptionResult {
  public:
    using Json = nlohmann::ordered_json;

    TranscriptionResult() : data_(Json::object()) {}
    // Takes a JSON object as it is (members and their order kept); anything else gives an
    // empty record.
    explicit TranscriptionResult(Json object)
        : data_(object.is_object() ? std::move(object) : Json::object()) {}

    const Json& json() const { return data_; }
    Json& json() { return data_; }
    bool has(std::string_view key) const { return data_.contains(key); }
    void set(std::string_view key, Json value) { data_[std::string(key)] = std::move(value); }

    // A text member, or the fallback when absent or not text.
    std::string string_or(std::string_view key, std::string_view fallback = {}) const {
        auto it = data_.find(key);
        return (it != data_.end() && it->is_string()) ? it->get<std::string>()
                                                      : std::string(fallback);
    }
    // A whole-number member (a float is truncated), or the fallback.
    long long int_or(std::string_view key, long long fallback = 0) const {
        auto it = data_.find(key);
        if (it == data_.end())
            return fallback;
        if (it->is_number_integer())
            return it->get<long long>();
        if (it->is_number_float())
            return static_cast<long long>(it->get<double>());
        return fallback;
    }
    std::optional<std::string> optional_string(std::string_view key) const {
        auto it = data_.find(key);
        if (it == data_.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    }

    std::string text() const { return string_or("text"); }
    std::string raw() const { return string_or("raw"); }
    std::string language() const { return string_or("language"); }
    long long latency_ms() const { return int_or("latency_ms"); }
    long long word_count() const { return int_or("word_count"); }
    std::optional<std::string> translated_to() const { return optional_string("translated_to"); }
    std::optional<std::string> translated_from() const {
        return optional_string("translated_from");
    }
    std::optional<std::string> cleanup_error() const { return optional_string("cleanup_error"); }
    std::optional<std::string> engine() const { return optional_string("engine"); }
    std::optional<bool> cleanup_applied() const {
        auto it = data_.find("cleanup_applied");
        if (it == data_.end() || !it->is_boolean())
            return std::nullopt;
        return it->get<bool>();
    }

  private:
    Json data_;
};

}  // namespace quillet
