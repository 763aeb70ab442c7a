#pragma once
// Carries key events away from a thread that must never wait to a thread that may. A
// low-level keyboard hook holds up every key press of the desktop while it runs, and Windows
// silently removes a hook that keeps it waiting too long; yet the hotkey's handler sometimes
// has to wait (a dead microphone stream is reopened on the next press). The hook pushes each
// event here and returns; the relay's own thread hands them to the sink, one at a time, in
// the order they were pushed.
//
// Threading: push() may be called from any thread and only appends under a mutex. The sink
// runs on the relay's thread; an exception from it is logged and the relay goes on. The
// destructor waits for the sink call in progress and drops events not yet delivered (the
// process is stopping listening, so they have no one to reach).
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/util/logging.h"

namespace quillet {

class KeyEventRelay {
  public:
    using Sink = std::function<void(unsigned code, bool down)>;

    // `thread_name` names the relay's thread in debuggers and crash reports.
    KeyEventRelay(Sink sink, std::string thread_name, logging::Logger log);
    ~KeyEventRelay();
    KeyEventRelay(const KeyEventRelay&) = delete;
    KeyEventRelay& operator=(const KeyEventRelay&) = delete;

    void push(unsigned code, bool down);

  private:
    struct Event {
        unsigned code;
        bool down;
    };
    void run(const std::string& thread_name);

    Sink sink_;
    logging::Logger log_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<Event> queue_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once everything it reads exists
};

}  // namespace quillet
