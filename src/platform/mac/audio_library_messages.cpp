#include "platform/audio_library_messages.h"

namespace quillet::platform {

// The system's audio layer reports through PortAudio's return values only.
RoutedLibraries route_audio_library_messages_to_log() {
    return {};
}

}  // namespace quillet::platform
