#pragma once
// The JSON file behind the history and the privacy audit: an array of entry objects,
// newest first, bounded by count and by age. Reading never fails (a broken file is kept
// aside and counts as empty); writing goes through atomic_file with owner-only permissions
// because both files hold raw dictations, and a failed write is logged, never raised. A
// broken file that could not be moved aside is never written over: saves are refused
// until a later read moves it.
//
// Ownership and threading: owned by a History or Audit object. The caller holds lock() for
// the whole of each read-change-write; read(), write() and purge() assume it is held.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <vector>
#include <string>

#include "core/settings/config.h"
#include "core/util/clock.h"
#include "core/util/logging.h"

namespace quillet::records {

struct RingStoreOptions {
    std::filesystem::path path;
    std::string name;  // "history" or "audit": the logger and the start of each log message
    size_t max_entries = 0;
    double max_age_seconds = 0;
};

class RingStore {
  public:
    RingStore(RingStoreOptions options, Clock& clock);

    std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }

    // The stored array; empty when the file is missing, unreadable, not JSON or not an
    // array. An unparsable or non-array file is first moved aside ("<name>.broken-<time>").
    Json read();
    // Writes the array (creating the folder); false, logged, when it failed or the file the
    // last read found broken is still in the way.
    bool write(const Json& entries);
    // Entries no older than the maximum age (a missing or non-numeric timestamp counts as
    // 0), newest first by timestamp, at most the maximum count.
    Json purge(const Json& entries) const;

    // Whole operations; each takes the lock itself.
    // The newest `limit` entries after a purge, which is written back when it dropped
    // anything.
    std::vector<Json> recent(size_t limit);
    void clear();

    Clock& clock() const { return clock_; }
    const std::filesystem::path& path() const { return options_.path; }

  private:
    // False when the file could not be moved.
    bool keep_aside();

    RingStoreOptions options_;
    Clock& clock_;
    logging::Logger log_;
    std::mutex mu_;
    bool broken_in_place_ = false;  // under mu_
};

// The `timestamp` of an entry, 0 when missing or not a number.
double entry_timestamp(const Json& entry);

}  // namespace quillet::records
