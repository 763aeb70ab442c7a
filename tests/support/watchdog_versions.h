#pragma once
// The three platform versions of the watchdog pass, for tests that run every version over
// the same situation.
#include <string>

#include "core/dictation/watchdog.h"

namespace quillet::testing {

enum class Version { Mac, Windows, Linux };

inline std::string version_name(Version v) {
    return v == Version::Mac ? "Mac" : v == Version::Windows ? "Windows" : "Linux";
}

inline OsKind os_of(Version v) {
    return v == Version::Mac       ? OsKind::MacOS
           : v == Version::Windows ? OsKind::Windows
                                   : OsKind::Linux;
}

// One pass of that version's watchdog.
inline void watchdog_pass(Version v, dictation::WatchdogContext& ctx) {
    switch (v) {
        case Version::Mac:
            dictation::watchdog_pass_mac(ctx);
            break;
        case Version::Windows:
            dictation::watchdog_pass_windows(ctx);
            break;
        case Version::Linux:
            dictation::watchdog_pass_linux(ctx);
            break;
    }
}

}  // namespace quillet::testing
