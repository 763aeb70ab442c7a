/*
 * Models a single audio stream as two flags: held, from open until close or reinitialize, and
 * active, while it can deliver. Calls are logged by name, and the stream state changes under the
 * same mutex. Blocks passed to deliver() reach the registered callback only while the stream is
 * both held and active.
 */
#include "support/fake_audio_input.h"

namespace quillet::testing {

void FakeAudioInput::record(const std::string& call) {
    std::lock_guard l(mu_);
    calls_.push_back(call);
}

std::vector<std::string> FakeAudioInput::calls() const {
    std::lock_guard l(mu_);
    return calls_;
}

InputDevice FakeAudioInput::default_input_device() {
    record("query");
    if (!device)
        throw AudioDeviceError("Device unavailable");
    return *device;
}

double FakeAudioInput::open_stream(int rate, int, double, InputBlockFn fn, void* user) {
    // Logged before locking, because record() takes the same non-recursive mutex.
    record("open");
    std::lock_guard l(mu_);
    if (held_)
        ++void_calls_;  // the contract: at most one stream is held
    // A value of 2 fails two opens and then succeeds; a negative value is not counted down, so it
    // keeps failing. Failed opens are logged but not added to opens_.
    if (failing_opens != 0) {
        if (failing_opens > 0)
            --failing_opens;
        throw AudioDeviceError("Invalid device");
    }
    fn_ = fn;
    user_ = user;
    held_ = true;
    active_ = true;
    opened_rate_ = rate;
    ++opens_;
    return latency;
}

bool FakeAudioInput::has_stream() const {
    std::lock_guard l(mu_);
    return held_;
}

void FakeAudioInput::close_stream() noexcept {
    std::lock_guard l(mu_);
    if (!held_)
        return;
    // Appended directly since the mutex is already held. Closing without a stream leaves no log
    // entry.
    calls_.push_back("close");
    held_ = false;
    active_ = false;
}

void FakeAudioInput::abort_stream() {
    record("abort");
    std::lock_guard l(mu_);
    if (!held_)
        ++void_calls_;
    // The stream stays held after an abort, so it still needs close_stream().
    active_ = false;
}

bool FakeAudioInput::is_stream_active() {
    std::lock_guard l(mu_);
    if (!held_)
        ++void_calls_;
    return held_ && active_;
}

void FakeAudioInput::reinitialize() {
    record("reinitialize");
    std::lock_guard l(mu_);
    // Like Pa_Terminate: the stream is gone and the backend forgets it.
    held_ = false;
    active_ = false;
    fn_ = nullptr;
    // Thrown after the state is cleared, so a failed refresh loses the stream too.
    if (fail_reinitialize)
        throw AudioDeviceError("Host API not found");
}

void FakeAudioInput::deliver(const std::vector<float>& block, unsigned long status_flags) {
    InputBlockFn fn;
    void* user;
    {
        std::lock_guard l(mu_);
        if (!held_ || !active_ || fn_ == nullptr)
            return;
        // Copied out so the callback runs without the mutex and can call back into this object.
        fn = fn_;
        user = user_;
    }
    fn(user, block.data(), block.size(), status_flags);
}

void FakeAudioInput::kill_stream() {
    std::lock_guard l(mu_);
    active_ = false;
}

}  // namespace quillet::testing
