#pragma once
// Config `proxy_url`, the address of the transcription service, read one way by everything
// that uses it: the client (SttGroq), the start-up decision to serve the service inside the
// desktop program (service::plan_proxy_url) and the banner. Were they to differ, a blank
// value or "localhost" could start no built-in service while the client still calls the
// default address, where any other program might be listening for the audio and the key.
//
// Threading: pure functions (effective_proxy_url reads one key of the thread-safe Config).
#include <string>
#include <string_view>

#include "core/settings/config.h"

namespace quillet {

// Whether url names the built-in service's address: scheme http, a loopback host
// (127.0.0.1, localhost or [::1]) and DEFAULT_PROXY_URL's port, with no path but slashes
// and no query or fragment. Credentials do not matter (the built-in service asks for none).
bool is_default_proxy_address(std::string_view url);

// The value as used: trimmed; DEFAULT_PROXY_URL when that leaves it empty, and also when it
// names the default address in another spelling, so the client calls exactly the address the
// built-in service listens on. Anything else as written (trailing slashes included).
std::string normalize_proxy_url(std::string_view value);

// normalize_proxy_url of Config `proxy_url`; a missing value, or one that is not text, is the
// default.
std::string effective_proxy_url(const Config& config);

}  // namespace quillet
