#include "platform/audio_library_messages.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

#include "core/util/logging.h"

namespace quillet::platform {
namespace {

// Looked up per message (they are rare) rather than held in a static that could be gone
// when a library prints during exit.
logging::Logger audio_log() {
    return logging::get("audio.library");
}

void alsa_message(const char* file, int line, const char* function, int err, const char* fmt,
                  ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    audio_log()->debug("ALSA {}:{} ({}): {}{}{}", file ? file : "?", line,
                       function ? function : "?", text, err ? ": " : "",
                       err ? snd_strerror(err) : "");
}

void jack_message(const char* text) {
    audio_log()->debug("JACK: {}", text ? text : "");
}

using JackMessageFn = void (*)(const char*);
using JackSetFn = void (*)(JackMessageFn);

bool route_jack() {
    // The ALSA JACK plug-in loads the library by this name; loading it first, and keeping
    // it, makes the handlers apply to that same copy. Absent library: nothing to quieten.
    void* jack = dlopen("libjack.so.0", RTLD_LAZY | RTLD_GLOBAL);
    if (!jack)
        return false;
    auto set_error = reinterpret_cast<JackSetFn>(dlsym(jack, "jack_set_error_function"));
    auto set_info = reinterpret_cast<JackSetFn>(dlsym(jack, "jack_set_info_function"));
    if (set_error)
        set_error(&jack_message);
    if (set_info)
        set_info(&jack_message);
    return set_error != nullptr;
}

}  // namespace

RoutedLibraries route_audio_library_messages_to_log() {
    RoutedLibraries routed;
    routed.alsa = snd_lib_error_set_handler(&alsa_message) == 0;
    routed.jack = route_jack();
    return routed;
}

}  // namespace quillet::platform
