#pragma once
// Notification that the system's default input device changed (macOS: a CoreAudio
// property listener). Platforms without one pass no listener to the recorder.
//
// Threading: register_listener() is called by the recorder, serialised; the callback runs
// on the platform's notification thread and must return promptly.
#include <functional>

#include "core/util/error.h"

namespace quillet {

class DefaultInputListener {
public:
    virtual ~DefaultInputListener() = default;
    // Installs `on_change` for the rest of the process; throws quillet::Error with the
    // platform's reason when the listener cannot be installed.
    virtual void register_listener(std::function<void()> on_change) = 0;
};

}  // namespace quillet
