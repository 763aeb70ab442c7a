// The default-input-device listener: a device change aborts the stream and reopens it in
// the background, and one recording never mixes audio from two devices' rates.
#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "recorder_fixture.h"

namespace quillet {
namespace {

using namespace recorder_test;

class FakeListener : public DefaultInputListener {
public:
    int failures_left = 0;
    int attempts = 0;
    std::function<void()> fire;
    void register_listener(std::function<void()> on_change) override {
        ++attempts;
        if (failures_left > 0) {
            --failures_left;
            throw Error("AudioObjectAddPropertyListener returned -50");
        }
        fire = std::move(on_change);
    }
};

// A recorder with the listener, half a second into a recording from a 16 kHz microphone.
class DeviceChange : public RecorderTest {
protected:
    Recorder& recording() {
        input.device = InputDevice{"Built-in Mic", 16000};
        rec_ = std::make_unique<Recorder>(input, clock, &listener, manual());
        rec_->ensure_stream(16000);
        EXPECT_TRUE(rec_->start_recording(16000));
        input.deliver(std::vector<float>(8000, 0.5f));
        return *rec_;
    }
    FakeListener listener;

private:
    std::unique_ptr<Recorder> rec_;
};

TEST_F(DeviceChange, AbortsAndReopensInTheBackgroundWhileCaptureGoesOn) {
    Recorder& rec = recording();
    ASSERT_TRUE(logs.contains("[INFO] CoreAudio default-input-device listener registered"));

    listener.fire();
    EXPECT_TRUE(logs.contains("[WARNING] Default input device changed — reopening stream"));
    ASSERT_TRUE(
        eventually([&] { return logs.contains("[INFO] Persistent stream aborted (device change)"); }));
    ASSERT_TRUE(eventually([&] { return !rec.has_device_changed(); }));
    EXPECT_TRUE(logs.contains("[INFO] Persistent stream reopened on new device"));
    EXPECT_TRUE(rec.is_ready());
    EXPECT_EQ(input.void_calls(), 0);

    // Capture continues on the new device.
    input.deliver(std::vector<float>(8000, 0.5f));
    clock.advance(1.0);
    EXPECT_EQ(pcm_of(rec.stop_recording(16000, 0.4).first).size(), 16000u);
}

TEST_F(DeviceChange, BlocksWhileTheChangeIsPendingAreNotStored) {
    Recorder& rec = recording();
    input.failing_opens = -1;  // the reopen fails: the flag stays up
    listener.fire();
    ASSERT_TRUE(eventually([&] {
        return logs.contains(
            "[WARNING] Could not reopen stream after device change — will retry on next recording");
    }));
    EXPECT_TRUE(rec.has_device_changed());
    EXPECT_TRUE(rec.has_stream_error());
    EXPECT_FALSE(rec.is_ready());
    // A late buffer from the old device arrives while the change is pending.
    std::vector<float> late(4000, 0.9f);
    Recorder::on_block(&rec, late.data(), late.size(), 0);
    clock.advance(1.0);
    auto pcm = pcm_of(rec.stop_recording(16000, 0.4).first);
    EXPECT_EQ(pcm.size(), 8000u);
    EXPECT_EQ(pcm.back(), 16383);
}

TEST_F(DeviceChange, ANewDeviceAtAnotherRateEndsTheCaptureInsteadOfMixingRates) {
    Recorder& rec = recording();
    input.device = InputDevice{"Headset", 48000};
    listener.fire();
    ASSERT_TRUE(eventually([&] {
        return logs.contains("[INFO] Persistent stream reopened on new device");
    }));
    EXPECT_TRUE(logs.contains(
        "[WARNING] New input device runs at 48000Hz, the recording at 16000Hz — the recording "
        "cannot go on"));
    EXPECT_EQ(input.opened_rate(), 48000);
    EXPECT_TRUE(rec.has_device_changed()) << "the watchdog must see the change";
    // Blocks from the new device are not stored, and the old ones keep their own rate.
    input.deliver(std::vector<float>(48000, 0.25f));
    clock.advance(1.0);
    auto pcm = pcm_of(rec.stop_recording(16000, 0.4).first);
    EXPECT_EQ(pcm.size(), 8000u);

    // The next recording runs on the new device at its rate.
    ASSERT_TRUE(rec.start_recording(16000));
    EXPECT_FALSE(rec.has_device_changed());
    input.deliver(std::vector<float>(48000, 0.25f));
    clock.advance(1.0);
    EXPECT_EQ(pcm_of(rec.stop_recording(16000, 0.4).first).size(), 16000u);
}

// The listener runs on the system's notification thread, which must not wait: a start
// going through its open attempts holds the stream for as long as they take.
TEST_F(RecorderTest, TheListenerReturnsWhileAStartHoldsTheStream) {
    FakeListener listener;
    Recorder rec(input, clock, &listener, manual());
    rec.ensure_stream(16000);
    input.failing_opens = -1;
    input.kill_stream();
    bool returned_meanwhile = false;
    bool fired = false;
    std::future<void> callback;  // outlives the start, so a blocked callback can finish
    clock.on_sleep = [&](double) {
        // The pause before the last attempt, with the stream lock held by this start.
        if (std::exchange(fired, true))
            return;
        callback = std::async(std::launch::async, [&] { listener.fire(); });
        returned_meanwhile =
            callback.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    };
    EXPECT_FALSE(rec.start_recording(16000));
    EXPECT_TRUE(fired);
    EXPECT_TRUE(returned_meanwhile);
    EXPECT_TRUE(rec.has_device_changed());
}

TEST_F(RecorderTest, FailedListenerRegistrationIsRetriedAtTheNextStart) {
    FakeListener listener;
    listener.failures_left = 1;
    Recorder rec(input, clock, &listener, manual());
    rec.ensure_stream(16000);
    EXPECT_TRUE(
        logs.contains("[WARNING] Could not register CoreAudio device listener: "
                      "AudioObjectAddPropertyListener returned -50"));
    ASSERT_TRUE(rec.start_recording(16000));
    EXPECT_EQ(listener.attempts, 2);
    ASSERT_TRUE(rec.force_reset());
    ASSERT_TRUE(rec.start_recording(16000));
    EXPECT_EQ(listener.attempts, 2) << "registered once, never again";
}

}  // namespace
}  // namespace quillet
