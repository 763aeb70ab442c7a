#pragma once
// Keeps dictations that overlap in the order they were spoken. A user who lets go and talks
// again at once has two runs transcribing side by side; the shorter second one usually comes
// back first, and pasting it first would put the sentences in the wrong order. Each run
// takes a turn when its recording ends and waits for every earlier turn before it delivers.
//
// Threading: take() and every Turn member may be called from any thread. A turn is done
// when it is destroyed, whatever the run's outcome, so a failed or empty run never holds up
// the ones after it.
// Ownership: turns must not outlive the DeliveryOrder that issued them.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace quillet::dictation {

class DeliveryOrder {
public:
    // How long a run waits for earlier ones before it delivers anyway. Order is worth a
    // wait, but not an unbounded one: the cloud client's own limit grows with the audio
    // (30 s plus 2 s per second of speech), and a long local transcription can take
    // minutes. A turn passed this way no longer holds up the turns after it.
    static constexpr double WAIT_LIMIT = 60.0;

    class Turn {
    public:
        Turn(Turn&& other) noexcept : order_(other.order_), ticket_(other.ticket_) {
            other.order_ = nullptr;
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn& operator=(Turn&&) = delete;
        ~Turn();
        enum class Wait {
            InOrder,        // every earlier turn was done
            PassedEarlier,  // the wait limit passed first; the earlier turns still open are
                            // passed for good
            Overtaken,      // a later turn passed this one: it is late already, no wait
        };
        // Blocks until every earlier turn is done, at most the wait limit.
        Wait wait_for_earlier();

    private:
        friend class DeliveryOrder;
        Turn(DeliveryOrder* order, std::uint64_t ticket) : order_(order), ticket_(ticket) {}
        DeliveryOrder* order_;
        std::uint64_t ticket_;
    };

    explicit DeliveryOrder(double wait_limit = WAIT_LIMIT) : wait_limit_(wait_limit) {}
    DeliveryOrder(const DeliveryOrder&) = delete;
    DeliveryOrder& operator=(const DeliveryOrder&) = delete;

    // The next turn, after every turn taken before.
    Turn take();

private:
    void done(std::uint64_t ticket);

    const double wait_limit_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t next_ = 1;
    std::set<std::uint64_t> open_;  // turns taken and not yet done
};

}  // namespace quillet::dictation
