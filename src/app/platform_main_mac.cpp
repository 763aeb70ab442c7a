// The macOS platform main: the persistent input stream, the dispatch, the event tap on its
// own thread with the modifier poller and the watchdog, then the UI loop. Built only on
// macOS; it wires the same modules as the other mains, with the macOS members of the ports
// (pasteboard and Quartz key events, the frontmost application, the event tap, the HID
// flags, the system sounds).
#include <QCoreApplication>

#include <iostream>

#include "app/dictation_adapters.h"
#include "app/platform_main.h"
#include "app/shared_services.h"
#include "core/audio/portaudio_input.h"
#include "core/audio/portaudio_session.h"
#include "core/audio/recorder.h"
#include "core/dictation/background.h"
#include "core/dictation/dictation_run.h"
#include "core/dictation/dispatch.h"
#include "core/dictation/local_pipeline.h"
#include "core/dictation/lock_state.h"
#include "core/dictation/one_paste_at_a_time.h"
#include "core/dictation/record_adapters.h"
#include "core/dictation/tray_status.h"
#include "core/dictation/watchdog.h"
#include "core/input/mac_key_capture.h"
#include "core/input/self_injection_guard.h"
#include "core/lifecycle/alerts.h"
#include "core/lifecycle/mac_startup.h"
#include "core/util/logging.h"
#include "core/util/status_line.h"
#include "platform/mac/audio_feedback.h"
#include "platform/mac/coreaudio_listener.h"
#include "platform/mac/frontmost_app.h"
#include "platform/mac/pasteboard.h"
#include "platform/mac/quartz_key_capture.h"
#include "platform/mac/wake_observer.h"

namespace quillet::app {
namespace {

int main_macos(PlatformMainContext& ctx) {
    auto log = logging::get();
    Clock& clock = system_clock();
    Config& config = ctx.config;
    StatusLine& status = StatusLine::console();
    dictation::ThreadStarter& threads = dictation::detached_threads();

    // Audio: one PortAudio session for the microphone; the cues are the system's sounds.
    PortAudioSession portaudio;
    PortAudioInput input(portaudio);
    // A new default microphone (a headset plugged in) reopens the stream on it at once.
    std::unique_ptr<DefaultInputListener> device_listener = mac::make_default_input_listener();
    Recorder recorder(input, clock, device_listener.get());
    std::unique_ptr<CuePlayer> cues = mac::make_cue_player();

    // Network, records, text shaping and local recognition: built alike on every platform.
    SharedServices services(ctx, clock, OsKind::MacOS);

    // The desktop: the general pasteboard, Quartz key events and the two grants.
    // Our paste chord comes back through the event tap; the guard lets the tap drop it.
    SelfInjectionGuard own_keys(clock);
    mac::PasteboardClipboard clipboard(clock);
    mac::QuartzKeyPoster keys;
    mac::SystemPermissions grants;
    paste::MacPaster mac_paster(
        clipboard, keys, grants,
        [&ctx](const std::string& title, const std::string& subtitle, const std::string& message) {
            ctx.shell.notify(title, subtitle, message);
        },
        clock, &own_keys);
    MacPermissionCheck permission_check(grants);
    lifecycle::check_macos_permissions(grants, ctx.shell);

    Remote remote(
        [] {
            mac::FrontmostApp window;
            return remote_detect::is_remote_desktop_focused_mac(window);
        },
        services.remote_sender);
    MacPasterPort mac_port(mac_paster);
    dictation::OnePasteAtATime paster(mac_port);
    ShellPort shell(ctx.shell, clipboard);
    dictation::LocalModelDownloads downloads(services.models, shell, threads, OsKind::MacOS);
    dictation::TrayStatus tray;
    dictation::LockState lock_state;
    dictation::ThreadScheduler scheduler(clock, threads);

    dictation::DictationRun run(dictation::DictationContext{
        OsKind::MacOS, config, recorder, *cues, status, tray, threads, services.compressor,
        services.templates, services.cloud, services.history_port, remote, paster, shell,
        services.models, services.local, downloads, &permission_check});

    // 1. The persistent input stream.
    const int sample_rate = recording_sample_rate(config);
    recorder.ensure_stream(sample_rate);

    // 2. The dispatch.
    dictation::DispatchCallbacks dispatch = dictation::_make_dispatch(
        dictation::DispatchContext{config, recorder, *cues, lock_state, scheduler, threads, status,
                                   [&] { run._stop_and_transcribe(); },
                                   [&] { lifecycle::alert_no_mic(ctx.shell); }},
        ctx.hotkeys, ctx.lock_keys);

    // 3. Key capture: modifier hotkeys through the poller, other keys through the tap.
    auto [poll_codes, tap_codes] = mac_keys::classify_modifier_hotkeys(ctx.hotkeys);
    HotkeyCallbacks callbacks{dispatch.on_press, dispatch.on_release,
                              [b = dispatch.break_lock] { b(); }};
    mac_keys::TapHandler tap_handler(ctx.hotkeys, tap_codes, callbacks, clock, &own_keys);
    mac::QuartzEventTap tap(tap_handler);
    std::string error;
    if (!tap.start(&error)) {
        log->error("Event tap failed to initialize \u2014 exiting");
        std::cout << "  " << error << "\n" << std::flush;
        end_process(1);  // the recorder's device listener already points at our locals
    }
    mac::QuartzHidState hid;
    std::unique_ptr<mac_keys::ModifierPoller> poller;
    if (!poll_codes.empty()) {
        poller = std::make_unique<mac_keys::ModifierPoller>(
            poll_codes, callbacks, [&] { return lock_state.is_recording_locked(); }, hid, clock,
            &tap_handler, &own_keys);
        poller->start();
    }

    // 4. The watchdog, with the tap holder and the poller's reset flag.
    mac::QuartzKeyboardProbe keyboard;
    dictation::WatchdogContext watchdog{
        recorder,
        *cues,
        config,
        lock_state,
        clock,
        threads,
        status,
        keyboard,
        ctx.hotkeys,
        dictation::make_timeout_handler(lock_state, [&] { run._stop_and_transcribe(); }),
        dictation::WatchdogLimits::for_os(OsKind::MacOS),
        &tap,
        poller ? &poller->state().force_reset : nullptr};
    watchdog.release_pending = dispatch.release_pending;
    dictation::start_watchdog(
        threads, clock, watchdog.limits.period, [&] { dictation::watchdog_pass_mac(watchdog); },
        false);

    // 5. The system may switch the tap off during sleep.
    mac::register_wake_handler([&tap] { lifecycle::handle_wake(tap); });
    logging::get()->info("Registered wake-from-sleep handler");

    announce_listening();
    end_process(ctx.ui.exec());
}

}  // namespace

PlatformMain select_platform_main() {
    return &main_macos;
}

}  // namespace quillet::app
