/*
 * Calls the attempt until it succeeds, waiting only between tries; a count of zero or less returns
 * false without calling it.
 */
#include "core/util/retry.h"

namespace quillet {

bool retry(const std::function<bool()>& attempt, int attempts, double wait, Clock& clock) {
    for (int n = 0; n < attempts; ++n) {
        if (n > 0)
            clock.sleep_for(wait);
        if (attempt())
            return true;
    }
    return false;
}

}  // namespace quillet
