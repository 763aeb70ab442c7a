#include "app/startup.h"

#include <QApplication>
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "app/console_shell.h"
#include "app/pending_local_models.h"
#include "app/platform_main.h"
#include "core/lifecycle/alerts.h"
#include "core/lifecycle/banner.h"
#include "core/lifecycle/startup_steps.h"
#include "core/settings/config.h"
#include "core/settings/paths.h"
#include "core/util/logging.h"
#include "platform/audio_library_messages.h"
#include "platform/default_input_device.h"
#include "platform/display.h"
#include "platform/instance_lock.h"
#include "platform/termination.h"
#include "ui/qt_shell.h"

namespace quillet::app {
namespace {

namespace fs = std::filesystem;

// Qt keeps references to argc/argv for the application's lifetime. The program takes no
// command-line options, so Qt sees only the program name and, on an X display, the platform.
int g_qt_argc = 1;
char g_platform_option[] = "-platform";
char g_platform_xcb[] = "xcb";
char* g_qt_argv[4] = {nullptr, nullptr, nullptr, nullptr};

// A GUI event loop when a display answers (the tray and dialogs need one), otherwise a plain
// loop so the program still runs headless (a server, a CI job, an SSH session).
std::unique_ptr<QCoreApplication> make_ui_loop(char* program) {
    g_qt_argv[0] = program;
    auto log = logging::get();
    const char* forced = std::getenv("QT_QPA_PLATFORM");
    std::string forced_platform = forced ? forced : "";
    std::string display;
    if (forced_platform.empty() || forced_platform.rfind("xcb", 0) == 0) {
        display = platform::reachable_display();
    }
    if (!display.empty() || (!forced_platform.empty() && forced_platform.rfind("xcb", 0) != 0)) {
        // Key capture, the paste keys and the clipboard's read tracking all speak X11; on a
        // Wayland session with XWayland, Qt would otherwise pick Wayland and its clipboard
        // would not be the one the paste keys reach. An option rather than the environment
        // variable, which programs we open would inherit.
        if (forced_platform.empty() && !display.empty()) {
            g_qt_argv[1] = g_platform_option;
            g_qt_argv[2] = g_platform_xcb;
            g_qt_argc = 3;
        }
        auto app = std::make_unique<QApplication>(g_qt_argc, g_qt_argv);
        QApplication::setQuitOnLastWindowClosed(false);
        if (!display.empty()) {
            log->info("UI loop: QApplication on X display {}", display);
        } else {
            log->info("UI loop: QApplication on the '{}' platform", forced_platform);
        }
        return app;
    }
    log->info("UI loop: QCoreApplication (no X display reachable: no tray or dialogs)");
    return std::make_unique<QCoreApplication>(g_qt_argc, g_qt_argv);
}

void tell_broken_config(const fs::path& aside, DesktopShell& shell) {
    std::cout << "  WARNING: config.json could not be read \xE2\x80\x94 kept aside as "
              << aside.string() << "; using default settings\n"
              << std::flush;
    lifecycle::alert_broken_config(shell, aside.string());
}

}  // namespace

int run(int /*argc*/, char** argv) {
    platform::survive_closed_output();
    DataLocations locations(PathEnvironment::current());

    // The log path first (it creates the log directory), but the file is opened only after
    // the lock: truncating it belongs to the copy that will run.
    fs::path log_path;
    std::string log_problem;
    try {
        log_path = locations.get_log_path();
    } catch (const std::exception& e) {
        log_problem = e.what();
    }

    std::unique_ptr<platform::InstanceLock> instance_lock;
    std::string lock_problem;
    try {
        instance_lock = platform::InstanceLock::try_acquire(locations.get_lock_path());
        if (!instance_lock) {
            std::cout << "Quillet is already running. Exiting." << std::endl;
            return 0;
        }
    } catch (const std::exception& e) {
        // Without a lock file we cannot rule out a second copy, but refusing to start would
        // leave the user with no dictation at all; say so and go on.
        lock_problem = e.what();
    }

    try {
        logging::init(log_path);
    } catch (const std::exception& e) {
        log_problem = e.what();
        log_path.clear();
        logging::init({});
    }
    auto log = logging::get();
    log->info("Quillet v{} starting", lifecycle::VERSION);
    if (!log_problem.empty()) {
        log->warn("Could not open the log file ({}); logging to standard output only", log_problem);
    }
    if (!lock_problem.empty()) {
        log->warn("Single-instance lock unavailable ({}); continuing without it", lock_problem);
    }

    // Before the UI toolkit starts its threads: nothing may read the environment meanwhile.
    lifecycle::point_model_cache_at(locations.models_dir_path());

    std::unique_ptr<QCoreApplication> ui = make_ui_loop(argv && argv[0] ? argv[0] : nullptr);
    // Dialogs and notifications need widgets; headless, they become log lines.
    std::unique_ptr<DesktopShell> shell_owner;
    if (qobject_cast<QApplication*>(ui.get()))
        shell_owner = std::make_unique<QtShell>();
    else
        shell_owner = std::make_unique<ConsoleShell>();
    DesktopShell& shell = *shell_owner;

    const fs::path config_path = locations.get_config_path();
    fs::path broken_aside;
    Config config = load_config(config_path, &broken_aside);
    if (!broken_aside.empty())
        tell_broken_config(broken_aside, shell);

    // No wizard is built in yet: the hook logs and goes on without blocking.
    lifecycle::run_onboarding_if_needed(config, nullptr, [&] { return load_config(config_path); });

    PendingLocalModels local_models;
    lifecycle::prepare_local_mode(
        config, [&] { return locations.get_models_dir(); }, local_models);

    std::set<unsigned> hotkeys;
    std::set<unsigned> lock_keys;
    try {
        hotkeys = resolve_hotkey_codes(config);
        lock_keys = resolve_lock_keycodes(config);
    } catch (const HotkeyError&) {
        return 1;  // the error line is already in the log and on the console
    }

    platform::install_termination_handlers(log_path);

    // The banner's microphone query is the audio layer's first use. Its libraries'
    // device-probe chatter is routed to the debug log first, as part of that query (loading
    // JACK's client library early is a cost the probing would pay anyway).
    bool microphone = lifecycle::print_banner(config, std::cout, [] {
        platform::route_audio_library_messages_to_log();
        return platform::query_default_input_device();
    });
    if (!microphone)
        lifecycle::alert_no_mic(shell);
    if (lifecycle::is_groq_key_missing(config))
        lifecycle::alert_no_api_key(shell);

    PlatformMain platform_main = select_platform_main();
    PlatformMainContext context{config, hotkeys, lock_keys, locations, shell, *ui};
    // Background threads (capture, watchdog, downloads) are never joined: the process ends
    // without running destructors under their feet.
    end_process(platform_main(context));
}

}  // namespace quillet::app
