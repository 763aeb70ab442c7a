#pragma once
// What key capture told the dispatch, for the key-capture tests of every platform: press and
// release in order as "press <code>" / "release <code>", and a count of break-lock calls,
// which arrive on short-lived threads of their own.
//
// Threading: the callbacks may run on any thread; read `calls` only after the capture under
// test has been stopped or has gone quiet.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/input/hotkey_listener.h"

namespace quillet::testing {

struct RecordingKeySink {
    std::mutex mu;
    std::vector<std::string> calls;
    std::atomic<int> breaks{0};

    HotkeyCallbacks callbacks() {
        return {[this](unsigned c) { add("press " + std::to_string(c)); },
                [this](unsigned c) { add("release " + std::to_string(c)); },
                [this] { ++breaks; }};
    }
    void add(std::string s) {
        std::lock_guard l(mu);
        calls.push_back(std::move(s));
    }
    // Waits up to a second for `n` break-locks, then a little longer so that one too many
    // would show; returns how many arrived.
    int wait_breaks(int n) {
        for (int i = 0; i < 200 && breaks < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return breaks;
    }
};

}  // namespace quillet::testing
