/*
 * Reads and clears the lock flag, each under the mutex that Held also takes.
 */
#include "core/dictation/lock_state.h"

namespace quillet::dictation {

bool LockState::is_recording_locked() const {
    std::lock_guard lock(mu_);
    return active_;
}

void LockState::reset_lock_state() {
    std::lock_guard lock(mu_);
    active_ = false;
}

}  // namespace quillet::dictation
