#include "core/dictation/delivery_order.h"

#include <chrono>

namespace quillet::dictation {

DeliveryOrder::Turn DeliveryOrder::take() {
    std::lock_guard lock(mu_);
    const std::uint64_t ticket = next_++;
    open_.insert(ticket);
    return Turn(this, ticket);
}

void DeliveryOrder::done(std::uint64_t ticket) {
    {
        std::lock_guard lock(mu_);
        open_.erase(ticket);
    }
    cv_.notify_all();
}

DeliveryOrder::Turn::~Turn() {
    if (order_ != nullptr)
        order_->done(ticket_);
}

bool DeliveryOrder::Turn::wait_for_earlier() {
    if (order_ == nullptr)
        return true;
    DeliveryOrder& o = *order_;
    std::unique_lock lock(o.mu_);
    // open_ is ordered, and holds this turn itself, so its first entry is the oldest open one.
    if (o.cv_.wait_for(lock, std::chrono::duration<double>(o.wait_limit_),
                       [&] { return *o.open_.begin() == ticket_; }))
        return true;
    // The runs still open before this one are passed: the turns after this one need not wait
    // for them again (their own end later erases nothing).
    o.open_.erase(o.open_.begin(), o.open_.find(ticket_));
    o.cv_.notify_all();
    return false;
}

}  // namespace quillet::dictation
