#pragma once
// The console banner printed once at start-up, after the hotkeys are resolved.
//
// Threading: call from the main thread at start-up.
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/settings/config.h"
#include "core/util/os_kind.h"

namespace quillet::lifecycle {

inline constexpr const char* VERSION = "2.0.2";

// Asks the audio layer for the default microphone: its name, or nullopt when there is none.
using InputDeviceQuery = std::function<std::optional<std::string>()>;

// True when the user's Groq key is empty after trimming.
bool is_groq_key_missing(const Config& config);

// The banner up to and including its closing rule (no microphone line, no final blank).
std::vector<std::string> banner_lines(const Config& config, OsKind os = host_os());

// Prints the banner, flushes it (the microphone query can take a moment), asks for the
// default microphone, prints the no-microphone warning when there is none, then an empty
// line. Returns whether a microphone was found; the caller shows the alert.
bool print_banner(const Config& config, std::ostream& out, const InputDeviceQuery& query_device,
                  OsKind os = host_os());

}  // namespace quillet::lifecycle
