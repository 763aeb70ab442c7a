#pragma once
// An audio device for benchmarks: always healthy, and it never calls back by itself, so the
// bench drives the recorder's callback and times only what it means to. Unlike the tests'
// FakeAudioInput it records nothing and takes no lock.
#include "core/audio/audio_backend.h"

namespace quillet::bench {

class BenchInput final : public AudioInputBackend {
  public:
    explicit BenchInput(double rate) : rate_(rate) {}
    InputDevice default_input_device() override { return {"bench", rate_}; }
    double open_stream(int, int, double, InputBlockFn, void*) override {
        held_ = true;
        return 0.0;  // no delivery delay: a stop never waits
    }
    bool has_stream() const override { return held_; }
    void close_stream() noexcept override { held_ = false; }
    void abort_stream() override {}
    bool is_stream_active() override { return held_; }
    void reinitialize() override { held_ = false; }

  private:
    double rate_;
    bool held_ = false;
};

}  // namespace quillet::bench
