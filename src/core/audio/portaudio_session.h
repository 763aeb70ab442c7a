#pragma once
// PortAudio is one library-wide state: initialise/terminate are reference counted and
// opening or closing any stream edits shared lists. The recorder and the Linux cue player
// share one session object, which holds the library's single initialisation and
// serialises those calls.
//
// Threading: lock() before every PortAudio call except the per-stream calls a member
// makes on a stream it owns while no re-initialisation can run. Created once at start-up,
// outlives every stream opened through it.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace quillet {

class PortAudioSession {
public:
    PortAudioSession();
    ~PortAudioSession();
    PortAudioSession(const PortAudioSession&) = delete;
    PortAudioSession& operator=(const PortAudioSession&) = delete;

    std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }

    // True while the library is initialised (the last initialisation succeeded).
    bool ready() const { return initialised_.load(); }
    // The library's text for the last initialisation failure.
    std::string last_error() const;

    // Terminates and initialises again (caller holds lock()). Every stream opened before
    // is void; generation() changes so their owners drop them without a call. Returns an
    // empty string or the library's error text.
    std::string reinitialize();
    std::uint64_t generation() const { return generation_.load(); }

private:
    std::mutex mu_;
    std::atomic<bool> initialised_{false};
    std::atomic<std::uint64_t> generation_{0};
    std::string last_error_;
};

}  // namespace quillet
