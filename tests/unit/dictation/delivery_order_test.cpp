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
using Wait = DeliveryOrder::Turn::Wait;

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
    EXPECT_EQ(waited.get(), Wait::InOrder);
}

TEST(DeliveryOrder, AnEarlierTurnNeverWaitsForALaterOne) {
    DeliveryOrder order(/*wait_limit=*/30.0);
    DeliveryOrder::Turn first = order.take();
    DeliveryOrder::Turn second = order.take();
    EXPECT_EQ(first.wait_for_earlier(), Wait::InOrder)
        << "a later turn never holds up an earlier one";
}

// A stuck run is passed once, not by every later run in turn: the run after the one that
// passed it waits only for that one.
TEST(DeliveryOrder, AStuckEarlierTurnIsPassedAfterTheLimitAndStaysPassed) {
    DeliveryOrder order(/*wait_limit=*/0.05);
    DeliveryOrder::Turn stuck = order.take();
    std::optional<DeliveryOrder::Turn> next(order.take());
    DeliveryOrder::Turn last = order.take();
    EXPECT_EQ(next->wait_for_earlier(), Wait::PassedEarlier);
    next.reset();
    EXPECT_EQ(last.wait_for_earlier(), Wait::InOrder) << "the stuck turn was passed already";
}

// The passed run finishes at last. It is late already: it delivers at once, and it does not
// pass (and so release) the turns taken after it that are still open.
TEST(DeliveryOrder, APassedTurnDeliversAtOnceAndHoldsItsPlaceBeforeTheLaterOnes) {
    DeliveryOrder order(/*wait_limit=*/2.0);
    std::optional<DeliveryOrder::Turn> stuck(order.take());
    std::optional<DeliveryOrder::Turn> passer(order.take());
    DeliveryOrder::Turn later = order.take();
    auto passed = std::async(std::launch::async, [&] { return passer->wait_for_earlier(); });
    ASSERT_EQ(passed.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(passed.get(), Wait::PassedEarlier);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stuck->wait_for_earlier(), Wait::Overtaken);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "it waited out the limit again";
    stuck.reset();
    auto waited = std::async(std::launch::async, [&] { return later.wait_for_earlier(); });
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout)
        << "the passer, still open, was released by the late turn";
    passer.reset();
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waited.get(), Wait::InOrder);
}

// The only turn left open was passed: nothing else is open to compare it with.
TEST(DeliveryOrder, APassedTurnAloneDeliversAtOnce) {
    DeliveryOrder order(/*wait_limit=*/0.05);
    DeliveryOrder::Turn stuck = order.take();
    {
        DeliveryOrder::Turn passer = order.take();
        EXPECT_EQ(passer.wait_for_earlier(), Wait::PassedEarlier);
    }
    EXPECT_EQ(stuck.wait_for_earlier(), Wait::Overtaken);
}

}  // namespace
}  // namespace quillet::dictation
