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

DeliveryOrder::Turn::Wait DeliveryOrder::Turn::wait_for_earlier() {
    if (order_ == nullptr)
        return Wait::InOrder;
    DeliveryOrder& o = *order_;
    std::unique_lock lock(o.mu_);
    // A later turn that gave up waiting for this one took it out of the open turns; the
    // turns after it have delivered, so waiting now only makes this one later still.
    bool overtaken = false;
    // open_ is ordered, and holds this turn while it is not passed, so its first entry is
    // then the oldest open one.
    if (o.cv_.wait_for(lock, std::chrono::duration<double>(o.wait_limit_), [&] {
            overtaken = !o.open_.contains(ticket_);
            return overtaken || *o.open_.begin() == ticket_;
        }))
        return overtaken ? Wait::Overtaken : Wait::InOrder;
    // The runs still open before this one are passed: the turns after this one need not wait
    // for them again (their own end later erases nothing).
    o.open_.erase(o.open_.begin(), o.open_.lower_bound(ticket_));
    o.cv_.notify_all();
    return Wait::PassedEarlier;
}

}  // namespace quillet::dictation
