// The rate the dispatch starts a capture at and the run stops it at both come from the one
// reading of `sample_rate`, so a bad value never reaches the recorder.
#include <gtest/gtest.h>

#include "run_rig.h"
#include "support/dispatch_rig.h"

namespace quillet::testing {
namespace {

const struct {
    Json configured;
    int used;
} RATE_CASES[] = {
    {Json(44100), 44100}, {Json(8000.0), 8000}, {Json(1e9), 16000},
    {Json(-1), 16000},    {Json(0), 16000},     {Json(1e20), 16000},
};

TEST(RecordingRate, TheDispatchStartsTheCaptureAtTheCheckedRate) {
    for (const auto& c : RATE_CASES) {
        SCOPED_TRACE(c.configured.dump());
        DispatchRig rig;
        rig.config.set("sample_rate", c.configured);
        rig.script(std::to_string(PRIMARY).insert(0, "P"));
        ASSERT_EQ(rig.recorder.starts.load(), 1);
        EXPECT_EQ(rig.recorder.last_start_rate.load(), c.used);
    }
}

TEST(RecordingRate, TheRunStopsTheCaptureAtTheCheckedRate) {
    for (const auto& c : RATE_CASES) {
        SCOPED_TRACE(c.configured.dump());
        RunRig r;
        r.config.set("sample_rate", c.configured);
        r.go();
        ASSERT_EQ(r.recorder->stops.load(), 1);
        EXPECT_EQ(r.recorder->last_stop_rate.load(), c.used);
        EXPECT_EQ(r.recorder->handed_over.load(), 1);
        EXPECT_TRUE(r.logs.contains("[WARNING] sample_rate ") == (c.used != c.configured))
            << r.logs.all();
    }
}

}  // namespace
}  // namespace quillet::testing
