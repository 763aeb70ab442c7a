#pragma once
// The name of the system's default microphone, asked of the audio layer (PortAudio) for the
// start-up banner. Stands in until the recorder's own default_input_device_name serves the
// banner; both answer the same question the same way.
//
// Threading: call from one thread at a time (PortAudio initialisation is not re-entrant).
#include <optional>
#include <string>

namespace quillet::platform {

// The device name, or nullopt when there is no default input device or the audio layer
// cannot start.
std::optional<std::string> query_default_input_device();

}  // namespace quillet::platform
