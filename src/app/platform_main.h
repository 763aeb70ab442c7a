#pragma once
// The platform's main: what runs after the banner on the main thread until the program
// ends (key capture, watchdog, tray, companion server, then the UI loop). Each platform
// provides one member; start-up picks it once with select_platform_main().
#include <set>

#include "core/settings/config.h"
#include "core/settings/paths.h"
#include "core/shell/desktop_shell.h"

class QCoreApplication;

namespace quillet::app {

// Everything start-up hands over. References stay valid for the life of the process.
struct PlatformMainContext {
    Config& config;                // the shared configuration
    std::set<unsigned> hotkeys;    // resolve_hotkey_codes
    std::set<unsigned> lock_keys;  // resolve_lock_keycodes
    const DataLocations& locations;
    DesktopShell& shell;
    QCoreApplication& ui;  // a QApplication when a display is reachable
};

// Runs until the UI loop ends (Quit), then ends the process through end_process(), as it
// does on a fatal start-up error once anything of its own is running; it does not return
// in practice.
using PlatformMain = int (*)(PlatformMainContext& context);

// The member for the platform this program was built for.
PlatformMain select_platform_main();

// Ends the process with `status` when the UI loop is over, without running destructors.
// A platform main calls it instead of returning: its locals (recorder, clipboard, key
// capture, the dictation run) are used by detached threads (the watchdog, a dictation
// still being delivered) to the very end, so they must never be destroyed under them.
[[noreturn]] void end_process(int status);

// "Listening..." in the log and on the console, once the hotkeys are live.
void announce_listening();

}  // namespace quillet::app
