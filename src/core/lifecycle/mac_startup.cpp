#include "core/lifecycle/mac_startup.h"

#include <string>
#include <vector>

#include "core/util/logging.h"
#include "core/util/text.h"

namespace quillet::lifecycle {

dictation::Permissions check_macos_permissions(MacPermissions& grants, DesktopShell& shell) {
    auto log = logging::get();
    dictation::Permissions p{grants.accessibility(), grants.input_monitoring()};
    if (p.accessibility && p.input_monitoring) {
        log->info("Permissions OK: Accessibility + Input Monitoring granted");
        return p;
    }
    const std::string rule(60, '=');
    const std::vector<std::string> block = {
        rule,
        "MISSING PERMISSIONS \u2014 auto-paste will silently fail",
        rule,
        p.accessibility ? "  Accessibility: granted" : "  Accessibility: NOT granted",
        p.input_monitoring ? "  Input Monitoring: granted" : "  Input Monitoring: NOT granted",
        "",
        "Fix: System Settings \u2192 Privacy & Security \u2192",
        "  1. REMOVE Quillet from Accessibility (use the \u2212 button)",
        "  2. REMOVE Quillet from Input Monitoring (use the \u2212 button)",
        "  3. Quit and relaunch Quillet",
        "  4. Approve the permission prompts when they appear",
        "",
        "(Toggling off/on does NOT clear stale TCC entries after app updates.)",
        rule,
    };
    for (const auto& line : block)
        log->error("{}", line);
    std::vector<std::string> missing;
    if (!p.accessibility)
        missing.push_back("Accessibility");
    if (!p.input_monitoring)
        missing.push_back("Input Monitoring");
    try {
        shell.notify("Quillet needs permission", "Missing: " + text::join(missing, ", "),
                     "Click the tray icon and use the \u26A0 warning item to fix \u2014 "
                     "auto-paste won't work until you do.");
    } catch (const std::exception& e) {
        log->warn("Could not show permission notification: {}", e.what());
    }
    return p;
}

void handle_wake(dictation::EventTapHolder& tap) {
    auto log = logging::get();
    log->info("System woke from sleep \u2014 re-enabling event tap");
    tap.enable();
    if (tap.is_enabled()) {
        log->info("Event tap re-enabled successfully");
    } else {
        log->error("Failed to re-enable event tap!");
    }
}

}  // namespace quillet::lifecycle
