#pragma once
// The configuration store: the shared Config mapping, its defaults, loading with merges and
// migrations, single-key saves, and the hotkey tables.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/error.h"
#include "core/util/os_kind.h"

namespace quillet {

using Json = nlohmann::ordered_json;

class DataLocations;
class TemplateStore;

// The one configuration mapping of the process: text keys to JSON values, in file order.
// Created at start-up and passed by reference to every subsystem.
//
// Threading: every member is safe from any thread; each single-key read or assignment is
// atomic with respect to the others (a reader sees the old or the new value of a key).
class Config {
  public:
    Config() : data_(Json::object()) {}
    explicit Config(Json object);
    Config(const Config& other) : data_(other.snapshot()) {}
    Config& operator=(const Config& other);

    bool contains(std::string_view key) const;
    // The value of a key, or null when absent.
    Json get(std::string_view key) const;
    // Typed reads with the reader's own default for an absent key or a value of another type.
    // get_int truncates a fraction; a number beyond the range of long long gets the default.
    std::string get_string(std::string_view key, std::string_view fallback = {}) const;
    bool get_bool(std::string_view key, bool fallback) const;
    double get_number(std::string_view key, double fallback) const;
    long long get_int(std::string_view key, long long fallback) const;
    std::vector<std::string> get_string_list(std::string_view key) const;

    // True the first time this Config is told of this value of the key as unusable: a bad
    // setting read at every key press is named in the log once, not at every read.
    bool first_report(std::string_view key, const Json& value) const;

    void set(std::string_view key, Json value);
    void erase(std::string_view key);
    // The whole mapping at one instant.
    Json snapshot() const;
    // Replaces every key at once (the reload after the first-launch wizard).
    void replace_all(Json object);

  private:
    mutable std::shared_mutex mu_;
    Json data_;
    mutable std::mutex reported_mu_;
    mutable std::set<std::string> reported_;  // under reported_mu_
};

// The recording rate in hertz, the one reading of `sample_rate`: the configured value when it
// is a whole number from MIN_SAMPLE_RATE to MAX_SAMPLE_RATE, else DEFAULT_SAMPLE_RATE with a
// warning naming the value (once per distinct value). Outside that range a dictation either
// came out as "too short" or asked for gigabytes of audio.
inline constexpr int DEFAULT_SAMPLE_RATE = 16000;
inline constexpr int MIN_SAMPLE_RATE = 8000;
inline constexpr int MAX_SAMPLE_RATE = 48000;
int recording_sample_rate(const Config& config);

// A fresh copy of the defaults table (nested mappings and lists included).
Json DEFAULTS();
Json default_providers();
std::vector<std::string> default_redaction_labels();

// The base URL of the transcription service used when the file names none: the service
// embedded in the desktop program, listening on the loopback interface.
extern const char* const DEFAULT_PROXY_URL;

// The Groq console's API-key page, opened by the key dialog and the rate-limit notice.
// Config `groq_console_url` overrides it (absent from the defaults table on purpose: most
// users never need it).
inline constexpr const char* DEFAULT_GROQ_CONSOLE_URL = "https://console.groq.com/keys";
std::string groq_console_url(const Config& config);

// Loads, merges and migrates the configuration file: defaults overlaid with the file
// (nested `providers`, `stt` and `redaction` merged one level), then the custom-prompt and
// legacy Groq-key migrations, which rewrite the file once when they act. When the file is
// missing and config.json.example exists, the example is copied first (owner-only).
//
// `locations` names config.json.example and the template store that the custom-prompt
// migration writes into (through `templates`); `path`, when given, replaces the
// configuration file path of `locations`.
//
// A file that is not valid JSON, or whose top level is not an object, is moved aside as
// "config.json.broken-<timestamp>", an empty object is written in its place (so later saves
// work) and the defaults are used; `broken_aside`, when given, receives the aside path (empty
// when nothing was moved) so start-up can tell the user.
//
// Threading: call from one thread at a time (start-up, dialogs); file rewrites are
// serialised with save_config_key.
Config load_config(const DataLocations& locations, TemplateStore& templates,
                   const std::optional<std::filesystem::path>& path = std::nullopt,
                   std::filesystem::path* broken_aside = nullptr);
// The same with the running process's locations and a template store made for the call.
Config load_config(const std::optional<std::filesystem::path>& path = std::nullopt,
                   std::filesystem::path* broken_aside = nullptr);

// Writes one top-level key into the file on disk, atomically (side file, fsync, rename,
// owner-only) and serialised across the threads of the process. The file must exist. Never
// changes a Config in memory. Failures are logged, never raised; the result says whether
// the key was written.
bool save_config_key(std::string_view key, const Json& value,
                     const std::optional<std::filesystem::path>& path = std::nullopt);

// Raised when no usable primary hotkey is configured; start-up exits with status 1.
class HotkeyError : public Error {
  public:
    using Error::Error;
};

// Hotkey name -> key code for the given system (Windows virtual keys, macOS virtual key
// codes, Linux input event codes): 31 names plus the aliases ctrl, shift, alt and cmd.
const std::map<std::string, unsigned>& KEYCODE_MAP(OsKind os = host_os());
const std::set<unsigned>& MODIFIER_KEYCODES(OsKind os = host_os());

// The codes of the primary and secondary hotkeys, logging each. Throws HotkeyError (after
// logging the error line, which is also its message) when the primary is missing or
// unknown; an unknown secondary is logged and ignored.
std::set<unsigned> resolve_hotkey_codes(const Config& config, OsKind os = host_os());
// The codes that may be double-tapped into lock mode; empty when lock mode is off.
std::set<unsigned> resolve_lock_keycodes(const Config& config, OsKind os = host_os());

}  // namespace quillet
