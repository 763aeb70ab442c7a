#include "core/records/ring_store.h"

#include <algorithm>
#include <system_error>

#include "core/util/atomic_file.h"
#include "core/util/json_error.h"
#include "core/util/json_file.h"

namespace quillet::records {
namespace fs = std::filesystem;

double entry_timestamp(const Json& entry) {
    if (!entry.is_object())
        return 0;
    auto it = entry.find("timestamp");
    return (it != entry.end() && it->is_number()) ? it->get<double>() : 0;
}

RingStore::RingStore(RingStoreOptions options, Clock& clock)
    : options_(std::move(options)), clock_(clock), log_(logging::get(options_.name)) {}

bool RingStore::keep_aside() {
    try {
        fs::path aside = atomic_file::keep_aside(options_.path);
        log_->warn("{} file kept aside as {}", options_.name, aside.string());
        return true;
    } catch (const std::exception& e) {
        log_->error("{} file could not be kept aside: {}", options_.name, e.what());
        return false;
    }
}

Json RingStore::read() {
    broken_in_place_ = false;
    std::error_code ec;
    if (!fs::exists(options_.path, ec))
        return Json::array();
    Json data;
    try {
        data = json_file::read(options_.path);
    } catch (const std::exception& e) {
        log_->warn("{} load failed ({}) — starting fresh", options_.name, json_error_text(e));
        broken_in_place_ = !keep_aside();
        return Json::array();
    }
    if (!data.is_array()) {
        log_->warn("{} load failed (the file does not hold a list) — starting fresh",
                   options_.name);
        broken_in_place_ = !keep_aside();
        return Json::array();
    }
    return data;
}

bool RingStore::write(const Json& entries) {
    if (broken_in_place_) {
        log_->error("{} save skipped: {} could not be moved aside and would be lost",
                    options_.name, options_.path.string());
        return false;
    }
    try {
        if (options_.path.has_parent_path())
            fs::create_directories(options_.path.parent_path());
        atomic_file::write(options_.path, atomic_file::dump_store_style(entries),
                           atomic_file::OWNER_ONLY);
        return true;
    } catch (const std::exception& e) {
        log_->error("{} save failed: {}", options_.name, e.what());
        return false;
    }
}

Json RingStore::purge(const Json& entries) const {
    const double now = clock_.now();
    std::vector<Json> kept;
    for (const auto& entry : entries) {
        if (now - entry_timestamp(entry) <= options_.max_age_seconds)
            kept.push_back(entry);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) {
        return entry_timestamp(a) > entry_timestamp(b);
    });
    if (kept.size() > options_.max_entries)
        kept.resize(options_.max_entries);
    Json out = Json::array();
    for (auto& entry : kept)
        out.push_back(std::move(entry));
    return out;
}

std::vector<Json> RingStore::recent(size_t limit) {
    auto guard = lock();
    Json stored = read();
    Json entries = purge(stored);
    // Opening the menu asks for this; a file rewritten (and flushed to the disk) at every
    // opening would hold up the interface for nothing.
    if (entries != stored)
        write(entries);
    std::vector<Json> out;
    for (const auto& entry : entries) {
        if (out.size() >= limit)
            break;
        out.push_back(entry);
    }
    return out;
}

void RingStore::clear() {
    auto guard = lock();
    broken_in_place_ = false;  // the user asked for everything in it to go
    write(Json::array());
}

}  // namespace quillet::records
