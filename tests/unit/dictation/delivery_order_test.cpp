// The order overlapping dictations deliver in: a turn waits for every turn taken before it,
// whichever order they end in, and only up to the wait limit.
#include "core/dictation/delivery_order.h"

#include <chrono>
#include <future>
#include <optional>

#include <gtest/gtest.h>

namespace quillet::dictation {
namespace {

using namespace std::chrono_literals;

TEST(DeliveryOrder, ATurnWaitsForEveryEarlierTurnWhateverOrderTheyEndIn) {
    DeliveryOrder order;
    std::optional<DeliveryOrder::Turn> first(order.take());
    std::optional<DeliveryOrder::Turn> second(order.take());
    DeliveryOrder::Turn third = order.take();
    auto waited = std::async(std::launch::async, [&] { return third.wait_for_earlier(); });

    second.reset();  // the middle one ends first
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout) << "the first is still open";
    first.reset();
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waited.get());
}

TEST(DeliveryOrder, AnEarlierTurnNeverWaitsForALaterOne) {
    DeliveryOrder order(/*wait_limit=*/30.0);
    DeliveryOrder::Turn first = order.take();
    DeliveryOrder::Turn second = order.take();
    EXPECT_TRUE(first.wait_for_earlier()) << "a later turn never holds up an earlier one";
}

// A stuck run is passed once, not by every later run in turn: the run after the one that
// passed it waits only for that one.
TEST(DeliveryOrder, AStuckEarlierTurnIsPassedAfterTheLimitAndStaysPassed) {
    DeliveryOrder order(/*wait_limit=*/0.05);
    DeliveryOrder::Turn stuck = order.take();
    std::optional<DeliveryOrder::Turn> next(order.take());
    DeliveryOrder::Turn last = order.take();
    EXPECT_FALSE(next->wait_for_earlier());
    next.reset();
    EXPECT_TRUE(last.wait_for_earlier()) << "the stuck turn was passed already";
}

}  // namespace
}  // namespace quillet::dictation
