// The adapters hand the run's calls to the real stores: the history's filter shows through
// as "not recorded", and an audit entry carries the provider and model.
#include <gtest/gtest.h>

#include "core/dictation/record_adapters.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace quillet::testing {
namespace {

TEST(RecordAdapters, HistoryReportsWhetherTheFilterKeptTheText) {
    TempDir dir;
    FakeClock clock;
    History history(dir / "history.json", clock);
    dictation::HistoryRecords records(history);
    EXPECT_FALSE(records.add_entry("ok"));
    EXPECT_TRUE(records.add_entry("please book the patient in for a crown next week"));
    ASSERT_EQ(history.get_recent().size(), 1u);
}

TEST(RecordAdapters, AuditEntryKeepsProviderAndModel) {
    TempDir dir;
    FakeClock clock;
    Audit audit(dir / "audit.json", clock);
    dictation::AuditRecords records(audit);
    records.add_entry("Alice called", "[PERSON_1] called", {{"[PERSON_1]", "Alice"}}, "openai",
                      "gpt-4o-mini");
    auto entries = audit.get_recent();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].dump().find("gpt-4o-mini") != std::string::npos, true);
    EXPECT_EQ(entries[0].dump().find("openai") != std::string::npos, true);
}

}  // namespace
}  // namespace quillet::testing
