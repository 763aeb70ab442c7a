#pragma once
// The privacy audit: per local-mode dictation, the raw transcript (kept on the machine), the
// redacted text that was sent to the provider, which provider and model got it, and how many
// details of each category were masked (the placeholder map itself is never stored). A ring
// buffer in audit.json, separate from the history: at most MAX_ENTRIES entries, none older
// than MAX_AGE_SECONDS.
//
// Ownership and threading: the program creates one Audit at start-up and passes it by
// reference to the local pipeline, the companion server and the viewer. Every member is safe
// from any thread; each read-change-write of the file runs under the object's lock.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/ring_store.h"
#include "core/settings/config.h"
#include "core/text/entity_map.h"
#include "core/util/clock.h"

namespace quillet {

// Fields written only when the caller gives them (phone dictations mostly).
struct AuditExtras {
    std::optional<double> recording_started_at;
    std::optional<double> recording_ended_at;
    Json silence_segments = Json::array();  // written when not empty
    std::string procedure_class;            // written when not empty
    std::optional<bool> defaults_applied;
    std::vector<std::string> dismissed_fields;  // written when not empty
    std::vector<std::string> remaining_fields;  // written when not empty
};

class Audit {
  public:
    static constexpr size_t MAX_ENTRIES = 20;
    static constexpr double MAX_AGE_SECONDS = 604800;

    // `path`: audit.json in the configuration folder.
    Audit(std::filesystem::path path, Clock& clock);

    // Adds an entry and returns the timestamp it was written with (its identity for
    // update_entry), or nothing when nothing was written (blank raw text, or a failed save,
    // logged).
    std::optional<double> add_entry(std::string_view raw_text, std::string_view redacted_text,
                                    const EntityMap& entity_map, std::string_view provider = {},
                                    std::string_view model = {},
                                    std::string_view source = "desktop",
                                    const AuditExtras& extras = {});
    // Merges `fields` (an object) into the first entry whose timestamp is within 0.001 s of
    // `timestamp`. False when `fields` is empty, no entry matches or the save failed.
    bool update_entry(double timestamp, const Json& fields);
    // Newest first, at most `limit`; the purged list is written back.
    std::vector<Json> get_recent(size_t limit = MAX_ENTRIES);
    void clear_all();

    // Category -> number of placeholders, from the placeholder names ("[PERSON_2]" -> PERSON).
    static Json counts_from_map(const EntityMap& entity_map);
    // "EMAIL×1 · PERSON×2", categories in ascending order; "no redactions" when empty.
    static std::string format_counts(const Json& counts);
    // Local date and time "2026-12-14 09:05"; "?" for a missing or zero timestamp.
    static std::string format_timestamp(double timestamp);

  private:
    records::RingStore store_;
};

}  // namespace quillet
