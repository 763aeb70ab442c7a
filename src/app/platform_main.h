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

// Returns the exit status when the UI loop ends (Quit).
using PlatformMain = int (*)(PlatformMainContext& context);

// The member for the platform this program was built for.
PlatformMain select_platform_main();

// "Listening..." in the log and on the console, once the hotkeys are live.
void announce_listening();

}  // namespace quillet::app
