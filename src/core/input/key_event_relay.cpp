#include "core/input/key_event_relay.h"

#include <exception>
#include <utility>

#include "platform/system_calls.h"

namespace quillet {

KeyEventRelay::KeyEventRelay(Sink sink, std::string thread_name, logging::Logger log)
    : sink_(std::move(sink)), log_(std::move(log)),
      thread_([this, name = std::move(thread_name)] { run(name); }) {}

KeyEventRelay::~KeyEventRelay() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void KeyEventRelay::push(unsigned code, bool down) {
    {
        std::lock_guard lock(mu_);
        queue_.push_back({code, down});
    }
    wake_.notify_one();
}

void KeyEventRelay::run(const std::string& thread_name) {
    system_calls::name_this_thread(thread_name);
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_)
            return;
        Event event = queue_.front();
        queue_.pop_front();
        lock.unlock();
        try {
            sink_(event.code, event.down);
        } catch (const std::exception& e) {
            log_->error("Key handler failed: {}", e.what());
        }
        lock.lock();
    }
}

}  // namespace quillet
