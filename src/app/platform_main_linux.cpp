// The Linux platform main, on the Windows model: the persistent input stream, the dispatch,
// global key capture on X11, the watchdog, then the UI loop. This is also where every
// module of a dictation is put together, once, for the life of the process.
#include <QApplication>
#include <QGuiApplication>

#include <iostream>

#include "app/dictation_adapters.h"
#include "app/platform_main.h"
#include "app/shared_services.h"
#include "core/audio/portaudio_input.h"
#include "core/audio/portaudio_session.h"
#include "core/audio/recorder.h"
#include "core/delivery/remote_detect.h"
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
#include "core/lifecycle/alerts.h"
#include "core/lifecycle/banner.h"
#include "core/tray/api_key_dialog.h"
#include "core/tray/custom_words_dialog.h"
#include "core/tray/history_replay.h"
#include "core/util/logging.h"
#include "core/util/status_line.h"
#include "platform/linux/audio_feedback.h"
#include "platform/linux/x11_frontmost_window.h"
#include "platform/linux/x11_key_capture.h"
#include "platform/display.h"
#include "platform/restart.h"
#include "ui/pin_dialog.h"
#include "ui/qt_clipboard.h"
#include "ui/qt_shell.h"
#include "ui/quillet_tray.h"

namespace quillet::app {
namespace {

// How long Quit waits for a clipboard manager to copy our clipboard.
constexpr double CLIPBOARD_HANDOVER_WAIT = 2.0;

class KeymapProbe final : public dictation::KeyboardProbe {
  public:
    // `capture` (outlives the probe) supplies the layout's keycode table.
    explicit KeymapProbe(const X11KeyCapture& capture) : state_(&capture) {}
    bool is_key_down(unsigned code) override {
        bool known = false;
        bool down = state_.is_down(code, &known);
        if (!known)
            throw Error("the X server's key map cannot be read");
        return down;
    }

  private:
    X11KeyboardState state_;
};

// Clipboard that reports every use as impossible (no display: nothing to paste into).
class NoClipboard final : public FullClipboard {
  public:
    std::optional<std::string> get_text() override { return std::nullopt; }
    void set_text(const std::string&) override { fail(); }
    bool wait_until_read(double) override { return false; }
    std::optional<ClipboardContents> save_all() override { return std::nullopt; }
    void restore_all(const ClipboardContents&) override { fail(); }

  private:
    [[noreturn]] static void fail() {
        throw PasteError("No X display: there is no clipboard to paste through");
    }
};

std::map<unsigned, std::string> linux_key_names() {
    std::map<unsigned, std::string> names;
    for (const auto& [name, code] : KEYCODE_MAP(OsKind::Linux)) {
        names.emplace(code, hotkey_display_names().at(name));
    }
    return names;
}

struct TrayDialogContext {
    Config& config;
    std::filesystem::path config_path;
    DesktopShell& shell;
    dictation::ThreadStarter& threads;
    tray::HistoryReplay& replay;
};

// The menu entries whose dialogs and work live outside the tray. The key and word prompts
// wait for the user through the shell, so they run on threads of their own; the pin dialog
// is a widget and runs on the GUI thread.
void start_dialog(dictation::ThreadStarter& threads, std::string name, std::function<void()> body) {
    threads.start(name, [name, body = std::move(body)] {
        try {
            body();
        } catch (const std::exception& e) {
            logging::get("tray")->error("{} failed: {}", name, e.what());
        }
    });
}

void wire_tray_dialogs(QuilletTray& tray_ui, TrayDialogContext d) {
    using tray::ActionKind;
    tray_ui.set_handler(ActionKind::ApiKey, [d](const tray::MenuAction&) {
        start_dialog(d.threads, "api-key-dialog",
                     [d] { tray::run_api_key_dialog(d.config, d.shell, d.config_path); });
    });
    tray_ui.set_handler(ActionKind::CustomWords, [d](const tray::MenuAction&) {
        start_dialog(d.threads, "custom-words-dialog",
                     [d] { tray::run_custom_words_dialog(d.config, d.shell, d.config_path); });
    });
    tray_ui.set_handler(ActionKind::OpenPinDialog, [d, &tray_ui](const tray::MenuAction& a) {
        if (ui::run_pin_dialog(d.config, a.key, d.config_path))
            tray_ui.rebuild_menu();
    });
    tray_ui.set_handler(ActionKind::ReplayHistory,
                        [d](const tray::MenuAction& a) { d.replay.replay(a.text); });
}

int main_linux(PlatformMainContext& ctx) {
    auto log = logging::get();
    Clock& clock = system_clock();
    Config& config = ctx.config;
    StatusLine& status = StatusLine::console();
    dictation::ThreadStarter& threads = dictation::detached_threads();

    // Audio: one PortAudio session for the microphone and the cues.
    PortAudioSession portaudio;
    PortAudioInput input(portaudio);
    Recorder recorder(input, clock);
    PortAudioCuePlayer cues(portaudio);

    // Network, records, text shaping and local recognition: built alike on every platform.
    SharedServices services(ctx, clock, OsKind::Linux);
    SttGroq& cloud_client = services.cloud_client;
    RemoteSender& remote_sender = services.remote_sender;
    TemplateStore& template_store = services.template_store;
    History& history = services.history;

    // The desktop: clipboard (Qt, GUI thread) and X11 for keys, focus and paste keys.
    // Our paste chord comes back through key capture; the guard lets capture drop it.
    SelfInjectionGuard own_keys(clock);
    X11Desktop desktop(&own_keys);
    std::unique_ptr<FullClipboard> clipboard, selection;
    if (qobject_cast<QGuiApplication*>(&ctx.ui)) {
        clipboard = std::make_unique<QtClipboard>(QtClipboard::Which::Clipboard);
        selection = std::make_unique<QtClipboard>(QtClipboard::Which::Primary);
    } else {
        clipboard = std::make_unique<NoClipboard>();
        selection = std::make_unique<NoClipboard>();
    }

    Remote remote(
        [&] {
            X11FrontmostWindow window(desktop);
            return remote_detect::is_remote_desktop_focused_linux(window);
        },
        remote_sender);
    LinuxPaster linux_paster(
        *clipboard, *selection, desktop, [&] { return desktop.focused_paste_chord(); }, clock);
    dictation::OnePasteAtATime paster(linux_paster);
    ShellPort shell(ctx.shell, *clipboard);
    dictation::LocalModelDownloads downloads(services.models, shell, threads, OsKind::Linux);
    dictation::TrayStatus tray;
    dictation::LockState lock_state;
    dictation::ThreadScheduler scheduler(clock, threads);

    dictation::DictationRun run(dictation::DictationContext{
        OsKind::Linux, config, recorder, cues, status, tray, threads, services.compressor,
        services.templates, services.cloud, services.history_port, remote, paster, shell,
        services.models, services.local, downloads, nullptr});

    // 1. The persistent input stream.
    const int sample_rate = recording_sample_rate(config);
    recorder.ensure_stream(sample_rate);

    // 2. The dispatch.
    dictation::DispatchCallbacks dispatch = dictation::_make_dispatch(
        dictation::DispatchContext{config, recorder, cues, lock_state, scheduler, threads, status,
                                   [&] { run._stop_and_transcribe(); },
                                   [&] { lifecycle::alert_no_mic(ctx.shell); }},
        ctx.hotkeys, ctx.lock_keys);

    // 3. Global key capture.
    HotkeyListener listener(
        ctx.hotkeys, linux_key_names(),
        HotkeyCallbacks{tap_mask::with_mask(dispatch.on_press, ctx.hotkeys, OsKind::Linux,
                                             [&desktop] { desktop.mask_modifier_tap(); },
                                             logging::get("hotkey_x11")),
                        dispatch.on_release, [b = dispatch.break_lock] { b(); }},
        "keycode", logging::get("hotkey_x11"));
    X11KeyCapture capture(&own_keys, [&desktop] {
        X11FrontmostWindow focused(desktop);
        return remote_detect::captures_keyboard_linux(focused);
    });
    if (listener.active()) {
        std::string error;
        if (!capture.start([&](unsigned code, bool down) { listener.on_key(code, down); },
                           &error)) {
            log->error("Global hotkeys unavailable: {}", error);
            std::cout << "  WARNING: " << error << "\n" << std::flush;
            lifecycle::alert_no_hotkeys(ctx.shell, error);
        } else {
            listener.announce_active();
            // Hotkeys that work in some windows and not in others would look like a bug of
            // ours; a notice rather than an alert, since it comes at every start.
            if (platform::is_wayland_session()) {
                const std::string limits = lifecycle::xwayland_limits_text();
                log->warn("{}", limits);
                std::cout << "  WARNING: " << limits << "\n" << std::flush;
                ctx.shell.notify("Quillet", "Wayland session", limits);
            }
        }
    }

    // 4. The watchdog, on the Windows rules.
    KeymapProbe keyboard(capture);
    dictation::WatchdogContext watchdog{
        recorder,
        cues,
        config,
        lock_state,
        clock,
        threads,
        status,
        keyboard,
        ctx.hotkeys,
        dictation::make_timeout_handler(lock_state, [&] { run._stop_and_transcribe(); }),
        dictation::WatchdogLimits::for_os(OsKind::Linux)};
    watchdog.release_pending = dispatch.release_pending;
    watchdog.forget_held_keys = [&listener] { listener.forget_held(); };
    dictation::start_watchdog(
        threads, clock, watchdog.limits.period, [&] { dictation::watchdog_pass_linux(watchdog); },
        true);

    // 5. The tray (or its status window), on the GUI thread, once a display exists.
    auto replay = std::make_unique<tray::HistoryReplay>(
        config,
        [&cloud_client](const std::string& raw, const Config& c, const std::string& prompt,
                        bool cleanup) { return cloud_client.replay(raw, c, prompt, cleanup); },
        [&template_store](const Config& c) { return template_store.get_active_template(c); },
        paster, ctx.shell, tray, clock, threads, OsKind::Linux);
    std::unique_ptr<QuilletTray> tray_ui;
    if (qobject_cast<QApplication*>(&ctx.ui)) {
        tray_ui = std::make_unique<QuilletTray>(
            TrayContext{config, ctx.locations.get_config_path(), tray, recorder, history,
                        template_store, ctx.shell, threads, ctx.locations.get_icons_dir(),
                        OsKind::Linux, lifecycle::VERSION},
            dynamic_cast<QtShell*>(&ctx.shell));
        tray_ui->set_restart([lock = ctx.locations.get_lock_path()] {
            platform::start_after_exit(platform::own_command_line(), lock);
        });
        wire_tray_dialogs(*tray_ui, TrayDialogContext{config, ctx.locations.get_config_path(),
                                                      ctx.shell, threads, *replay});
        tray_ui->show();
    }

    announce_listening();
    const int exit_status = ctx.ui.exec();
    // What the user had copied before a dictation is ours now; let a clipboard manager keep
    // it before we go.
    if (auto* qt_clipboard = dynamic_cast<QtClipboard*>(clipboard.get()))
        qt_clipboard->hand_over_to_manager(CLIPBOARD_HANDOVER_WAIT);
    end_process(exit_status);
}

}  // namespace

PlatformMain select_platform_main() {
    return &main_linux;
}

}  // namespace quillet::app
