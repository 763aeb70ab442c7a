#pragma once
// Cleanup templates: named system prompts for the language model, kept in templates.json and
// merged with the built-in set shipped as builtin_templates.json.
//
// A template record is a JSON object {"id", "name", "prompt", "builtin"}. The store holds no
// records in memory between calls: every operation reads the file afresh, so an edit made by
// one caller is seen by the next.
//
// Threading: one TemplateStore is created at start-up and passed by reference; every member
// is safe from any thread. One mutex per store guards each load-merge-write and each save;
// it is not held across the load-change-save of add/update/delete (those run on the UI
// thread). The built-in set is read once, on first use, and never changes afterwards.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings/config.h"

namespace quillet {

class DataLocations;

// The starter prompt the template manager puts into every new template.
extern const std::string_view NEW_TEMPLATE_BOILERPLATE;

class TemplateStore {
  public:
    // `store_path` is templates.json; `builtin_path` is the shipped builtin_templates.json.
    TemplateStore(std::filesystem::path store_path, std::filesystem::path builtin_path);
    // templates.json and builtin_templates.json where `locations` puts them.
    explicit TemplateStore(const DataLocations& locations);

    TemplateStore(const TemplateStore&) = delete;
    TemplateStore& operator=(const TemplateStore&) = delete;

    // The built-in set (a JSON array of records with builtin true). When the file cannot be
    // read or parsed, a one-record "General Cleanup" set, with a warning.
    const Json& DEFAULT_TEMPLATES() const;

    // The user's templates merged with the built-in set: missing built-ins appended, edited
    // built-ins restored. Writes the file when the merge changed anything, or when there was
    // no usable list or only part of one (the file is kept aside first; one that cannot be
    // moved is left alone, and saves are refused until it can be).
    Json load_templates() const;
    // Writes the list as the whole store. Failures are logged; the result says whether the
    // file was written.
    bool save_templates(const Json& templates) const;

    // The active prompt; empty when `templates_enabled` is false (the file is then not read)
    // or no template exists.
    std::string get_active_template(const Config& config) const;

    Json add_template(const std::string& name, const std::string& prompt = {}) const;
    // The changed record, or nothing when no template has that id.
    std::optional<Json> update_template(const std::string& template_id,
                                        const std::optional<std::string>& name,
                                        const std::optional<std::string>& prompt) const;
    // True when a template was removed; false for an unknown id or a built-in template.
    bool delete_template(const std::string& template_id) const;

    const std::filesystem::path& store_path() const { return store_path_; }

  private:
    // `rewrite`: the file was kept aside and the usable part should be written back.
    Json read_store_locked(bool& rewrite) const;
    // Refused (false, logged) while an unusable file could not be moved aside.
    bool write_locked(const Json& templates) const;

    std::filesystem::path store_path_;
    std::filesystem::path builtin_path_;
    mutable std::mutex mu_;
    mutable bool broken_in_place_ = false;  // under mu_: set by the last read
    mutable std::once_flag builtin_once_;
    mutable Json builtin_;
};

// Eight lower-case hexadecimal digits: the start of a fresh random version-4 UUID.
std::string new_template_id();

}  // namespace quillet
