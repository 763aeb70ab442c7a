#pragma once
// The last few dozen raw dictations (before cleanup, template or translation), so one can
// be picked from "Recent Dictations" and processed again. A ring buffer in history.json:
// at most MAX_ENTRIES entries, none older than MAX_AGE_SECONDS; very short texts and the
// stock phrases recognisers produce from silence are never recorded.
//
// Ownership and threading: the program creates one History at start-up and passes it by
// reference to the dictation run, the companion server and the tray. Every member is safe
// from any thread; file access is serialised by the object's lock.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/ring_store.h"
#include "core/settings/config.h"
#include "core/util/clock.h"

namespace quillet {

class History {
  public:
    static constexpr size_t MAX_ENTRIES = 50;
    static constexpr double MAX_AGE_SECONDS = 604800;
    static constexpr size_t MIN_WORDS = 5;
    static const std::vector<std::string>& HALLUCINATIONS();

    // `path`: history.json in the configuration folder.
    History(std::filesystem::path path, Clock& clock);

    // Whether a text is worth keeping (touches no file).
    static bool should_record(std::string_view raw_text);
    // Records the text; returns the timestamp written, or nothing when the text was
    // filtered out or could not be saved (logged). A source other than "desktop" or "pwa"
    // is stored as "desktop".
    std::optional<double> add_entry(std::string_view raw_text, std::string_view source = "desktop");
    // Newest first, at most `limit`; the purged list is written back.
    std::vector<Json> get_recent(size_t limit = MAX_ENTRIES);
    void clear_all();

    // The menu label: ["📱 " for phone dictations] + relative time + " — " + the text cut to
    // `max_chars` characters with "…".
    std::string format_preview(const Json& entry, size_t max_chars = 40) const;
    // "just now", "5m ago", "3h ago", "yesterday", "4d ago", or "?" without a timestamp.
    static std::string relative_time(double timestamp, double now);

  private:
    records::RingStore store_;
};

}  // namespace quillet
