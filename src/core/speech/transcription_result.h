#pragma once
// The record every way of turning speech into text returns (cloud client, local recogniser,
// local pipeline). Optional members are present only where the producing path sets them.
#include <optional>
#include <string>

namespace quillet {

struct TranscriptionResult {
    std::string text;  // what is delivered
    std::string raw;   // the recognised text before cleanup
    std::string language;
    long long latency_ms = 0;
    long long word_count = 0;
    std::optional<std::string> translated_to;
    std::optional<std::string> translated_from;
    std::optional<bool> cleanup_applied;
    std::optional<std::string> cleanup_error;
    std::optional<std::string> engine;  // "local" for on-machine recognition
    std::optional<long long> redaction_count;
    std::optional<bool> redaction_replaced;
    std::optional<std::string> provider;
    std::optional<std::string> error;  // set on a cancelled local dictation
};

}  // namespace quillet
