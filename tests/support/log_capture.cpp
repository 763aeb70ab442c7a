/*
 * Collects formatted log messages in memory through a custom spdlog sink that the constructor
 * hands to the logging setup. Queries work on a copied snapshot, so logging can continue on other
 * threads meanwhile.
 */
#include "support/log_capture.h"

#include "core/util/logging.h"

namespace quillet::testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> copy() {
        // base_sink holds this same mutex while it calls sink_it_, which therefore must not lock
        // it again.
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        std::string line(buf.data(), buf.size());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        lines_.push_back(std::move(line));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { logging::init_for_test(sink_); }

// Passes in a fresh sink to take the place of this object's own.
LogCapture::~LogCapture() { logging::init_for_test(std::make_shared<Sink>()); }

std::vector<std::string> LogCapture::lines() const {
    return sink_->copy();
}

// Matches within one line at a time; text spanning two messages is not found.
bool LogCapture::contains(const std::string& text) const {
    for (const auto& line : lines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

std::string LogCapture::all() const {
    std::string out;
    for (const auto& line : lines()) out += line + "\n";
    return out;
}

}  // namespace quillet::testing
