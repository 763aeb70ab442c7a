/*
 * Stands in for the recorder, cue player, threads and delayed calls around dictation, so tests can
 * drive them and read what happened. Captures are flags and timestamps from the injected clock;
 * stopping one turns elapsed time into placeholder bytes. Threads and delayed callbacks run with
 * the fakes' mutexes released, so they may call back into the same objects.
 */
#include "support/dictation_fakes.h"

namespace quillet::testing {

bool FakeRecorder::start_recording(int sample_rate) {
    std::lock_guard lock(mu_);
    last_start_rate.store(sample_rate);
    // Claims and stops are running totals: with 1 claim and 0 stops a stop is still expected, so
    // this refusal isn't counted; at 1 and 1 it is.
    if (recording_.load() && stop_claims.load() <= stops.load())
        ++refused_unclaimed;
    if (recording_.load() || !mic_available.load())
        return false;
    start_.store(clock_.monotonic());
    end_marked_.store(false);
    recording_.store(true);
    ++starts;
    return true;
}

void FakeRecorder::mark_capture_end() {
    if (recording_.load())
        end_marked_.store(true);
}

std::pair<std::string, double> FakeRecorder::stop_recording(int sample_rate, double min_duration) {
    std::lock_guard lock(mu_);
    ++stops;
    last_stop_rate.store(sample_rate);
    if (stop_claims.load() < stops.load())
        ++unclaimed_stops;
    last_stop_thread.store(std::this_thread::get_id());
    if (!recording_.load())
        return {"", 0.0};
    last_stop_had_end_mark.store(end_marked_.load());
    recording_.store(false);
    const double duration = clock_.monotonic() - start_.load();
    // A capture shorter than the minimum has already ended here; the caller gets its real duration
    // but no audio, and handed_over stays put.
    if (duration < min_duration)
        return {"", duration};
    ++handed_over;
    return {wav_for(duration), duration};
}

bool FakeRecorder::force_reset() {
    std::lock_guard lock(mu_);
    ++resets;
    return recording_.exchange(false);
}

std::string FakeRecorder::wav_for(double seconds) const {
    // The added 44 keeps even a zero-length capture non-empty, so an empty string always means no
    // audio; 2.5 seconds gives 80 + 44 = 124 bytes.
    return std::string(static_cast<size_t>(seconds * 32) + 44, 'w');
}

void FakeRecorder::begin_recording_at(double monotonic) {
    std::lock_guard lock(mu_);
    start_.store(monotonic);
    recording_.store(true);
}

void FakeCuePlayer::play(std::string_view name, bool sound_on) {
    std::lock_guard lock(mu_);
    requested_.emplace_back(name);
    if (sound_on)
        played_.emplace_back(name);
}

std::vector<std::string> FakeCuePlayer::played() const {
    std::lock_guard lock(mu_);
    return played_;
}

std::vector<std::string> FakeCuePlayer::requested() const {
    std::lock_guard lock(mu_);
    return requested_;
}

void FakeCuePlayer::clear() {
    std::lock_guard lock(mu_);
    played_.clear();
    requested_.clear();
}

void JoiningThreads::start(std::string name, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    names_.push_back(std::move(name));
    threads_.emplace_back(std::move(fn));
}

void JoiningThreads::join_all() {
    for (;;) {
        std::vector<std::thread> batch;
        {
            std::lock_guard lock(mu_);
            // Joining happens outside the lock because a running thread may call start(), which
            // needs it; the next round picks up such additions.
            batch.swap(threads_);
        }
        if (batch.empty())
            return;
        for (auto& t : batch)
            t.join();
    }
}

std::vector<std::string> JoiningThreads::names() const {
    std::lock_guard lock(mu_);
    return names_;
}

int JoiningThreads::count(const std::string& name) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& s : names_)
        n += s == name ? 1 : 0;
    return n;
}

void ManualScheduler::call_later(double seconds, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    due_.emplace(clock_.monotonic() + seconds, std::move(fn));
}

void ManualScheduler::advance(double seconds) {
    clock_.advance(seconds);
    const double now = clock_.monotonic();
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mu_);
            auto it = due_.begin();
            // The small tolerance lets a delay fire when floating-point sums land just short of
            // its due time.
            if (it == due_.end() || it->first > now + 1e-9)
                return;
            // Removed before it runs, so a callback can schedule another; one already due fires
            // within this same advance().
            fn = std::move(it->second);
            due_.erase(it);
        }
        fn();
    }
}

size_t ManualScheduler::waiting() const {
    std::lock_guard lock(mu_);
    return due_.size();
}

std::function<void()> RunCounter::fn() {
    // The returned function holds a pointer to this counter, which must outlive every call.
    return [this] {
        ++runs;
        auto [wav, duration] = recorder_.stop_recording(16000, 0.0);
        if (!wav.empty())
            ++got_audio;
    };
}

}  // namespace quillet::testing
