#include "core/input/self_injection_guard.h"

#include <algorithm>

namespace quillet {

SelfInjectionGuard::SelfInjectionGuard(Clock& clock, double linger)
    : clock_(clock), linger_(linger) {}

void SelfInjectionGuard::open(const std::vector<KeyEvent>& events) {
    std::lock_guard lock(mu_);
    drop_expired(clock_.monotonic());
    for (const KeyEvent& e : events)
        expected_.push_back({e, OPEN});
    ++sending_;
}

void SelfInjectionGuard::close() {
    std::lock_guard lock(mu_);
    const double now = clock_.monotonic();
    const double deadline = now + linger_;
    for (Expected& e : expected_) {
        if (e.deadline == OPEN)
            e.deadline = deadline;
    }
    sending_ = std::max(0, sending_ - 1);
    last_close_ = now;
}

bool SelfInjectionGuard::claim(unsigned code, bool down) {
    std::lock_guard lock(mu_);
    drop_expired(clock_.monotonic());
    // The oldest match: two chords in a row are claimed in the order they were sent.
    auto it = std::find_if(expected_.begin(), expected_.end(), [&](const Expected& e) {
        return e.event.code == code && e.event.down == down;
    });
    if (it == expected_.end())
        return false;
    expected_.erase(it);
    return true;
}

std::size_t SelfInjectionGuard::pending() {
    std::lock_guard lock(mu_);
    drop_expired(clock_.monotonic());
    return expected_.size();
}

bool SelfInjectionGuard::sent_within(double seconds) {
    std::lock_guard lock(mu_);
    return sending_ > 0 || clock_.monotonic() - last_close_ < seconds;
}

void SelfInjectionGuard::drop_expired(double now) {
    std::erase_if(expected_, [now](const Expected& e) { return e.deadline < now; });
}

SelfInjectionGuard::Window::Window(SelfInjectionGuard* guard, const std::vector<KeyEvent>& events)
    : guard_(guard) {
    if (guard_)
        guard_->open(events);
}

SelfInjectionGuard::Window::~Window() {
    if (guard_)
        guard_->close();
}

}  // namespace quillet
