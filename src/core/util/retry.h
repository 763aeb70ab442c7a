#pragma once
// Retrying a system call that fails while another program briefly holds a shared resource
// (the Windows clipboard is open to one program at a time).
//
// Threading: runs on the caller's thread; `attempt` is called only from it.
#include <functional>

#include "core/util/clock.h"

namespace quillet {

// Calls `attempt` up to `attempts` times, sleeping `wait` seconds between failures.
// True as soon as one call succeeds.
bool retry(const std::function<bool()>& attempt, int attempts, double wait, Clock& clock);

}  // namespace quillet
