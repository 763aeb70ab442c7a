#pragma once
// An audio backend without a device: tests deliver synthetic blocks straight into the
// recorder's callback and script failures of the device query, the open and the refresh.
// Counts calls made on a stream that is not held (for instance after a refresh voided it)
// so tests can prove none happen.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/audio/audio_backend.h"

namespace quillet::testing {

class FakeAudioInput : public AudioInputBackend {
public:
    // Scripted behaviour (set before the code under test runs).
    std::optional<InputDevice> device = InputDevice{"Fake Mic", 48000.0};
    int failing_opens = 0;  // the next n opens fail; -1 = all of them
    bool fail_reinitialize = false;

    InputDevice default_input_device() override;
    double latency = 0.0;  // what open_stream reports as the stream's latency

    double open_stream(int rate, int frames_per_buffer, double suggested_latency, InputBlockFn fn,
                       void* user) override;
    bool has_stream() const override;
    void close_stream() noexcept override;
    void abort_stream() override;
    bool is_stream_active() override;
    void reinitialize() override;

    // Delivers one block to the open stream's callback, as the audio thread would.
    void deliver(const std::vector<float>& block, unsigned long status_flags = 0);
    // The stream stops delivering as a dead device would (is_stream_active turns false).
    void kill_stream();

    std::vector<std::string> calls() const;
    int opened_rate() const { return opened_rate_.load(); }
    int opens() const { return opens_.load(); }
    int void_calls() const { return void_calls_.load(); }

private:
    void record(const std::string& call);
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
    InputBlockFn fn_ = nullptr;
    void* user_ = nullptr;
    bool held_ = false;
    bool active_ = false;
    std::atomic<int> opened_rate_{0};
    std::atomic<int> opens_{0};
    std::atomic<int> void_calls_{0};
};

}  // namespace quillet::testing
