// The Windows platform main: the persistent input stream, the dispatch, the global keyboard
// hook, the watchdog, then the UI loop. Built only on Windows; it wires the same modules as
// the Linux main, with the Windows members of the ports (Win32 clipboard and SendInput,
// the foreground window's process, the low-level hook and GetAsyncKeyState, PlaySound
// cues).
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
#include "core/input/hotkey_listener.h"
#include "core/input/modifier_tap_mask.h"
#include "core/input/self_injection_guard.h"
#include "core/input/windows_keys.h"
#include "core/lifecycle/alerts.h"
#include "core/util/logging.h"
#include "core/util/status_line.h"
#include "platform/windows/audio_feedback.h"
#include "platform/windows/console.h"
#include "platform/windows/win32_clipboard.h"
#include "platform/windows/win32_paste_chord.h"
#include "platform/windows/win32_frontmost_window.h"
#include "platform/windows/win32_key_capture.h"

namespace quillet::app {
namespace {

int main_windows(PlatformMainContext& ctx) {
    // Start-up prints the banner before this point; the status lines come after.
    windows::enable_ansi_console();
    auto log = logging::get();
    Clock& clock = system_clock();
    Config& config = ctx.config;
    StatusLine& status = StatusLine::console();
    dictation::ThreadStarter& threads = dictation::detached_threads();

    // Audio: one PortAudio session for the microphone; the cues through PlaySound.
    PortAudioSession portaudio;
    PortAudioInput input(portaudio);
    Recorder recorder(input, clock);
    std::unique_ptr<CuePlayer> cues = windows::make_cue_player();

    // Network, records, text shaping and local recognition: built alike on every platform.
    SharedServices services(ctx, clock, OsKind::Windows);

    // The desktop: the Win32 clipboard (usable from any thread) and SendInput.
    windows::Win32Clipboard clipboard(clock);
    // Our paste chord comes back through the keyboard hook; the guard lets the hook drop it.
    SelfInjectionGuard own_keys(clock);
    windows::SendInputChord keys(&own_keys);

    Remote remote(
        [] {
            windows::Win32FrontmostWindow window;
            return remote_detect::is_remote_desktop_focused_windows(window);
        },
        services.remote_sender);
    WindowsPaster windows_paster(clipboard, keys, clock);
    dictation::OnePasteAtATime paster(windows_paster);
    ShellPort shell(ctx.shell, clipboard);
    dictation::LocalModelDownloads downloads(services.models, shell, threads, OsKind::Windows);
    dictation::TrayStatus tray;
    dictation::LockState lock_state;
    dictation::ThreadScheduler scheduler(clock, threads);

    dictation::DictationRun run(dictation::DictationContext{
        OsKind::Windows, config, recorder, *cues, status, tray, threads, services.compressor,
        services.templates, services.cloud, services.history_port, remote, paster, shell,
        services.models, services.local, downloads, nullptr});

    // 1. The persistent input stream.
    const int sample_rate = recording_sample_rate(config);
    recorder.ensure_stream(sample_rate);

    // 2. The dispatch.
    dictation::DispatchCallbacks dispatch = dictation::_make_dispatch(
        dictation::DispatchContext{config, recorder, *cues, lock_state, scheduler, threads, status,
                                   [&] { run._stop_and_transcribe(); },
                                   [&] { lifecycle::alert_no_mic(ctx.shell); }},
        ctx.hotkeys, ctx.lock_keys);

    // 3. The global keyboard hook, installed for the life of the process.
    HotkeyListener listener(
        ctx.hotkeys, windows_keys::VK_TO_KB_NAME(),
        HotkeyCallbacks{tap_mask::with_mask(dispatch.on_press, ctx.hotkeys, OsKind::Windows,
                                             [&keys] { keys.mask_modifier_tap(); },
                                             logging::get("hotkey_win")),
                        dispatch.on_release, [b = dispatch.break_lock] { b(); }},
        "VK", logging::get("hotkey_win"));
    windows::Win32KeyCapture capture(&own_keys);
    if (listener.active()) {
        std::string error;
        if (!capture.start([&](unsigned code, bool down) { listener.on_key(code, down); },
                           &error)) {
            log->error("Global hotkeys unavailable: {}", error);
            std::cout << "  WARNING: " << error << "\n" << std::flush;
            lifecycle::alert_no_hotkeys(ctx.shell, error);
        } else {
            listener.announce_active();
        }
    }

    // 4. The watchdog.
    windows::Win32KeyboardState key_state;
    KeyStateProbe keyboard(key_state);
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
        dictation::WatchdogLimits::for_os(OsKind::Windows)};
    watchdog.release_pending = dispatch.release_pending;
    watchdog.forget_held_keys = [&listener] { listener.forget_held(); };
    dictation::start_watchdog(
        threads, clock, watchdog.limits.period, [&] { dictation::watchdog_pass_windows(watchdog); },
        true);

    announce_listening();
    end_process(ctx.ui.exec());
}

}  // namespace

PlatformMain select_platform_main() {
    return &main_windows;
}

}  // namespace quillet::app
