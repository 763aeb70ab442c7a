#pragma once
// The recorder's test fixture: a fake input, a fake clock and the captured log.
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/audio/recorder.h"
#include "core/audio/wav.h"
#include "support/fake_audio_input.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace quillet::recorder_test {

using testing::FakeAudioInput;
using testing::FakeClock;
using testing::LogCapture;

inline std::vector<std::int16_t> pcm_of(const std::string& wav_bytes) {
    auto info = wav::parse(wav_bytes);
    EXPECT_TRUE(info.has_value());
    if (!info) return {};
    std::vector<std::int16_t> out(info->data.size() / 2);
    std::memcpy(out.data(), info->data.data(), out.size() * 2);
    return out;
}

// Background work (the reopen after a device change) runs on real threads.
inline bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 500; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

class RecorderTest : public ::testing::Test {
protected:
    FakeAudioInput input;
    FakeClock clock;
    LogCapture logs;
    Recorder::Options manual() {
        Recorder::Options o;
        o.housekeeping_thread = false;
        // The hand-over tests hold a stop until a press waits for it; no bound of real time
        // may end that wait on a loaded machine.
        o.handover_wait = 30.0;
        return o;
    }
    // Opens the stream and records one second of 0.5 samples at 16 kHz; the stop is the
    // caller's.
    void record_one_second(Recorder& rec) {
        rec.ensure_stream(16000);
        ASSERT_TRUE(rec.start_recording(16000));
        feed(std::vector<float>(16000, 0.5f));
        clock.advance(1.0);
    }
    // Feeds `samples` in 1024-frame blocks (the last one shorter).
    void feed(const std::vector<float>& samples) {
        for (std::size_t at = 0; at < samples.size(); at += 1024) {
            std::size_t n = std::min<std::size_t>(1024, samples.size() - at);
            input.deliver(std::vector<float>(samples.begin() + at, samples.begin() + at + n));
        }
    }
};

}  // namespace quillet::recorder_test
