#pragma once
// The dispatch wired to fakes, shared by the unit and the concurrency tests: a fake clock
// and manual scheduler for the double-tap gap, joinable threads for the runs, and the
// console status lines captured as a list.
#include <sstream>
#include <string>
#include <vector>

#include "core/dictation/dispatch.h"
#include "support/dictation_fakes.h"

namespace quillet::testing {

inline constexpr unsigned PRIMARY = 100;   // Right Alt on Linux
inline constexpr unsigned SECONDARY = 97;  // Right Ctrl on Linux
inline constexpr unsigned LETTER = 30;

struct DispatchRig {
    explicit DispatchRig(bool double_tap_lock = true, bool sound_on = true);
    ~DispatchRig() { threads.join_all(); }

    // Runs a script of events, joining every thread after each one:
    // "P<code>" press, "R<code>" release, "W<seconds>" let time pass, "B" other key.
    void script(const std::string& events);
    // The texts of the status lines printed so far, in order.
    std::vector<std::string> status_lines() const;

    FakeClock clock;
    Config config;
    FakeRecorder recorder{clock};
    FakeCuePlayer cues;
    dictation::LockState lock_state;
    ManualScheduler scheduler{clock};
    JoiningThreads threads;
    std::ostringstream out;
    StatusLine status{out};
    RunCounter run{recorder};
    std::atomic<int> mic_alerts{0};
    std::vector<bool> break_results;
    dictation::DispatchCallbacks cb;
};

}  // namespace quillet::testing
