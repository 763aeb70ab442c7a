/*
 * Turns config.json into the Config the program runs with, and writes single keys back to disk.
 * load_config starts from DEFAULTS, overlays the parsed file, then hands both the parsed JSON and
 * the new Config to two migrations. These judge by the parsed JSON, change the disk through
 * config_file::update and repeat the change in the Config, because neither side follows the other.
 * Unusable file content and failed migrations are logged, and loading carries on.
 */
#include "core/settings/config.h"

#include <fmt/format.h>

#include "core/settings/config_file.h"
#include "core/settings/paths.h"
#include "core/text/templates.h"
#include "core/util/atomic_file.h"
#include "core/util/json_file.h"
#include "core/util/logging.h"
#include "core/util/text.h"

namespace quillet {
namespace fs = std::filesystem;

const char* const DEFAULT_PROXY_URL = "http://127.0.0.1:8742";

namespace {

logging::Logger log() {
    return logging::get("config");
}

const char* const MIGRATED_TEMPLATE_NAME = "My Custom Prompt";

// One provider block with an empty key; `url` exists only when asked for, which default_providers
// does for "custom" alone.
Json provider(const char* model, bool with_url = false) {
    Json p = Json::object();
    p["key"] = "";
    p["model"] = model;
    if (with_url)
        p["url"] = "";
    return p;
}

// The file's value for a nested key merged over the default as the loading rules say.
Json merge_providers(const Json& defaults, const Json& file) {
    // Starting from the defaults keeps providers the file does not mention. A file holding
    // {"groq": {"key": "k"}} yields groq with key "k" and the default model, next to the other
    // default blocks.
    Json merged = defaults;
    for (const auto& [id, value] : file.items()) {
        // The contains test is required: operator[] on a const JSON object must not be given an
        // absent key. An id unknown to the defaults starts from an empty block, and a value that
        // is not an object leaves the starting block unchanged.
        Json block = defaults.contains(id) ? defaults[id] : Json::object();
        if (value.is_object()) {
            for (const auto& [field, v] : value.items())
                block[field] = v;
        }
        merged[id] = std::move(block);
    }
    return merged;
}

// The file's value replaces the default whole, lists included: a `redaction` of {"labels":
// ["person name"]} keeps `enabled` true but ends with that single label.
Json merge_one_level(const Json& defaults, const Json& file) {
    Json merged = defaults;
    for (const auto& [k, v] : file.items())
        merged[k] = v;
    return merged;
}

// Absent keys, values of another type and empty strings all come back as "", so callers need only
// one emptiness test.
std::string string_or_empty(const Json& object, const char* key) {
    if (!object.is_object())
        return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Copies config.json.example to a missing config.json (owner-only: it will hold keys).
void create_from_example(const fs::path& path, const fs::path& example) {
    std::error_code ec;
    // An existing file is left alone, whatever it holds; without an example, nothing is created
    // and load_config falls back to the defaults.
    if (fs::exists(path, ec) || !fs::is_regular_file(example, ec))
        return;
    try {
        // A bare file name has an empty parent path, which names no directory to create.
        if (path.has_parent_path())
            fs::create_directories(path.parent_path());
        atomic_file::write(path, atomic_file::read(example), atomic_file::OWNER_ONLY);
        log()->info("Created config from template: {}", path.string());
    } catch (const std::exception& e) {
        log()->warn("Could not create {} from {}: {}", path.string(), example.string(), e.what());
    }
}

// Moves an unusable config.json aside and leaves an empty object in its place, so that the
// wizard and the dialogs can save settings again. Returns the aside path (empty on failure).
fs::path keep_broken_aside(const fs::path& path, const std::string& problem) {
    fs::path aside;
    try {
        aside = atomic_file::keep_aside(path);
    } catch (const std::exception& e) {
        log()->error("Config file {} {} and could not be moved aside ({}); using defaults",
                     path.string(), problem, e.what());
        return {};
    }
    log()->error("Config file {} {}; kept it as {} and started with default settings",
                 path.string(), problem, aside.string());
    try {
        // config_file::update refuses a missing file and one without a JSON object, so "{}" is the
        // least content that lets later saves succeed. If this write fails, the aside path is
        // still returned, because the move did happen.
        atomic_file::write(path, "{}\n", atomic_file::OWNER_ONLY);
    } catch (const std::exception& e) {
        log()->warn("Could not write a fresh {}: {}", path.string(), e.what());
    }
    return aside;
}

// Part of loading: moves a legacy single custom prompt into the template store, once.
void migrate_custom_prompt(const Json& parsed, Config& config, const fs::path& path,
                           TemplateStore& templates) {
    // Exceptions end here, so a failed step skips the ones after it while load_config still
    // returns a usable Config.
    try {
        std::string prompt = text::trim(string_or_empty(parsed, "custom_prompt"));
        auto enabled_it = parsed.find("custom_prompt_enabled");
        bool enabled =
            enabled_it != parsed.end() && enabled_it->is_boolean() && enabled_it->get<bool>();

        Json list = templates.load_templates();
        // A template already carrying the name ends the migration, so a second record with the id
        // "migrated" is not appended.
        for (const auto& t : list) {
            if (string_or_empty(t, "name") == MIGRATED_TEMPLATE_NAME)
                return;
        }
        Json record = Json::object();
        record["id"] = "migrated";
        record["name"] = MIGRATED_TEMPLATE_NAME;
        record["prompt"] = prompt;
        record["builtin"] = false;
        list.push_back(std::move(record));
        // The legacy keys are removed only once the prompt is safely in the store.
        if (!templates.save_templates(list)) {
            throw Error("could not write " + templates.store_path().string());
        }

        // A prompt that was switched off is still stored as a template, but the active template
        // stays as it was. save_config_key touches only the disk, so the Config is set separately,
        // after both saves have succeeded.
        if (enabled) {
            if (!save_config_key("active_template_id", "migrated", path) ||
                !save_config_key("templates_enabled", true, path)) {
                throw Error("could not write " + path.string());
            }
            config.set("active_template_id", "migrated");
            config.set("templates_enabled", true);
        }

        // The overlay in load_config copied the legacy keys into the Config too, hence the erasure
        // on both sides. Erasing an absent key does nothing.
        config_file::update(path, [](Json& file) {
            file.erase("custom_prompt");
            file.erase("custom_prompt_enabled");
        });
        config.erase("custom_prompt");
        config.erase("custom_prompt_enabled");
        log()->info("Migrated custom_prompt to templates.json");
    } catch (const std::exception& e) {
        log()->warn("Custom prompt migration failed (non-fatal): {}", e.what());
    }
}

// Part of loading: copies the key of versions that knew only Groq into providers.groq.key.
void migrate_groq_key_to_providers(const Json& parsed, Config& config, const fs::path& path) {
    try {
        std::string legacy = text::trim(string_or_empty(parsed, "groq_api_key"));
        // `parsed` already holds the providers merged with the defaults when the file had such an
        // object; otherwise this begins empty and only the groq block is written.
        auto providers_it = parsed.find("providers");
        Json providers = providers_it != parsed.end() && providers_it->is_object() ? *providers_it
                                                                                   : Json::object();
        Json groq = providers.contains("groq") && providers["groq"].is_object()
                        ? providers["groq"]
                        : provider("llama-3.3-70b-versatile");
        // A key already present under providers wins over the legacy one. This also makes the
        // migration run once: groq_api_key stays in the file, but the next load finds the groq key
        // filled and returns here.
        if (legacy.empty() || !string_or_empty(groq, "key").empty())
            return;

        groq["key"] = legacy;
        providers["groq"] = groq;
        // Read from `parsed`, not from the Config, where the defaults have already put "groq". A
        // file naming "openai" keeps it; an absent or empty entry becomes "groq".
        bool set_active = string_or_empty(parsed, "active_provider").empty();
        // update reads the file afresh, so edits just made by the custom-prompt migration survive.
        // If it throws, the Config has not been changed yet.
        config_file::update(path, [&](Json& file) {
            file["providers"] = providers;
            if (set_active)
                file["active_provider"] = "groq";
        });
        log()->info("Migrated legacy groq_api_key into providers.groq.key");

        Json in_memory = config.get("providers");
        // Reached when the file's `providers` was not an object: the overlay then replaced the
        // default blocks with that value.
        if (!in_memory.is_object())
            in_memory = Json::object();
        in_memory["groq"] = groq;
        config.set("providers", std::move(in_memory));
        if (set_active)
            config.set("active_provider", "groq");
    } catch (const std::exception& e) {
        log()->warn("Groq key migration failed (non-fatal): {}", e.what());
    }
}

}  // namespace

Json default_providers() {
    Json p = Json::object();
    p["openai"] = provider("gpt-4o-mini");
    p["anthropic"] = provider("claude-haiku-4-5");
    p["groq"] = provider("llama-3.3-70b-versatile");
    p["google"] = provider("gemini-2.5-flash");
    p["custom"] = provider("", true);
    return p;
}

std::vector<std::string> default_redaction_labels() {
    return {"patient name",     "person name",           "doctor name",    "date of birth",
            "appointment date", "phone number",          "email address",  "street address",
            "medicare number",  "medical record number", "medication name"};
}

// Builds a new object on each call, so load_config may overwrite the result freely. A key missing
// from this table appears in a Config only if the file or a later set supplies it.
Json DEFAULTS() {
    Json d = Json::object();
    d["hotkey"] = "alt_r";
    d["hotkey_secondary"] = "ctrl_r";
    d["sample_rate"] = DEFAULT_SAMPLE_RATE;
    d["min_duration"] = 0.4;
    d["sound_on"] = true;
    d["groq_api_key"] = "";
    d["proxy_url"] = DEFAULT_PROXY_URL;
    d["active_template_id"] = "default";
    d["templates_enabled"] = true;
    d["custom_words"] = Json::array();
    d["remote_url"] = "";
    d["language"] = "en";
    d["output_language"] = "off";
    d["pinned_input_languages"] = Json::array({"en"});
    d["pinned_output_languages"] = Json::array({"en"});
    d["onboarding_completed"] = false;
    d["mode"] = "cloud";
    d["active_provider"] = "groq";
    d["providers"] = default_providers();
    d["stt"] = Json::object({{"model_size", "medium.en"}, {"compute", "auto"}});
    d["companion_nudge_shown"] = false;
    Json redaction = Json::object();
    redaction["enabled"] = true;
    redaction["labels"] = default_redaction_labels();
    d["redaction"] = std::move(redaction);
    return d;
}

Config load_config(const DataLocations& locations, TemplateStore& templates,
                   const std::optional<fs::path>& path_arg, fs::path* broken_aside) {
    // Cleared before anything else, so an early return cannot leave a path from a previous call in
    // the caller's variable.
    if (broken_aside)
        broken_aside->clear();
    const fs::path path = path_arg ? *path_arg : locations.get_config_path();
    create_from_example(path, locations.get_config_example_path());

    Json result = DEFAULTS();
    std::error_code ec;
    // Without a file there is nothing to migrate, so the defaults are returned directly.
    if (!fs::exists(path, ec))
        return Config(std::move(result));

    Json parsed;
    try {
        parsed = json_file::read(path);
    } catch (const json_file::ContentError& e) {
        fs::path aside = keep_broken_aside(path, fmt::format("could not be parsed ({})", e.what()));
        if (broken_aside)
            *broken_aside = aside;
        return Config(std::move(result));
    } catch (const std::exception& e) {
        // Unreadable (permissions): nothing is lost by leaving it where it is.
        log()->error("Cannot read config file {}: {}; using default settings", path.string(),
                     e.what());
        return Config(std::move(result));
    }
    if (!parsed.is_object()) {
        fs::path aside = keep_broken_aside(path, "does not hold a JSON object at the top level");
        if (broken_aside)
            *broken_aside = aside;
        return Config(std::move(result));
    }

    // Merging has to come before the overlay below, which replaces whole top-level values. With
    // {"stt": {"compute": "cpu"}} in the file, skipping it would lose the default `model_size`.
    if (auto it = parsed.find("providers"); it != parsed.end() && it->is_object()) {
        *it = merge_providers(result["providers"], *it);
    }
    for (const char* key : {"stt", "redaction"}) {
        if (auto it = parsed.find(key); it != parsed.end() && it->is_object()) {
            *it = merge_one_level(result[key], *it);
        }
    }
    // Values are taken whatever their type, null included, and unknown keys are kept; the typed
    // getters of Config deal with a wrong type when it is read.
    for (const auto& [key, value] : parsed.items())
        result[key] = value;
    Config config(std::move(result));

    // A prompt of nothing but whitespace counts as none and leaves the legacy keys in place.
    if (!text::trim(string_or_empty(parsed, "custom_prompt")).empty()) {
        migrate_custom_prompt(parsed, config, path, templates);
    }
    // Called on every load that parsed an object; it decides by itself whether there is anything
    // to do.
    migrate_groq_key_to_providers(parsed, config, path);
    return config;
}

Config load_config(const std::optional<fs::path>& path, fs::path* broken_aside) {
    DataLocations locations = DataLocations::current();
    TemplateStore templates(locations);
    return load_config(locations, templates, path, broken_aside);
}

std::string groq_console_url(const Config& config) {
    std::string url = config.get_string("groq_console_url");
    // An empty string in the file counts as no override, just like an absent key.
    return url.empty() ? DEFAULT_GROQ_CONSOLE_URL : url;
}

bool save_config_key(std::string_view key, const Json& value, const std::optional<fs::path>& path) {
    fs::path target;
    try {
        // Finding the path is inside the try because get_config_path creates the directory and can
        // throw; that too becomes a logged false.
        target = path ? *path : DataLocations::current().get_config_path();
        config_file::update(target, [&](Json& file) { file[std::string(key)] = value; });
        return true;
    } catch (const std::exception& e) {
        log()->error("Failed to save config key '{}': {}", key, e.what());
        return false;
    }
}

}  // namespace quillet
