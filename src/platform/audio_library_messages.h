#pragma once
// The sound libraries under PortAudio may print to standard error on their own. On Linux,
// ALSA and the JACK client library its plug-ins load report every failed probe while
// PortAudio enumerates devices: on a machine without a sound card or JACK server that is
// some 150 lines at each start and each device change, none of them actionable (a device
// that cannot be opened reaches us as PortAudio's own error). This sends them to the log at
// debug level, below the level the program logs at. CoreAudio and the Windows audio layers
// print nothing, so there it is a no-op.
//
// Threading: call once on the main thread before the first PortAudio initialisation; the
// handlers it installs are process-wide and may then run on any thread.
namespace quillet::platform {

// What was routed (the tests read it).
struct RoutedLibraries {
    bool alsa = false;  // false where the system has no ALSA
    bool jack = false;  // false where no JACK client library is installed
};

RoutedLibraries route_audio_library_messages_to_log();

}  // namespace quillet::platform
