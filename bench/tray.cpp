// Tray figures: how long one menu build takes with a full history (50 entries) and the whole
// 99-language catalogue in both language submenus, as data and as a drawn QMenu (target under
// 20 ms), and what the 0.5 s status poll costs an idle program (target under 0.2 % of one
// core). Runs on Qt's offscreen platform; prints its own figures.
#include <sys/resource.h>

#include <QApplication>
#include <QMenu>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/dictation/background.h"
#include "core/dictation/tray_status.h"
#include "core/records/history.h"
#include "core/settings/config.h"
#include "core/shell/desktop_shell.h"
#include "core/text/templates.h"
#include "core/tray/menu_model.h"
#include "core/util/clock.h"
#include "core/util/logging.h"
#include "ui/quillet_tray.h"

namespace {

using namespace quillet;
using Seconds = std::chrono::duration<double>;

// A recorder that never records: the poll reads is_recording() only.
class IdleRecorder final : public AudioRecorder {
  public:
    void ensure_stream(int) override {}
    bool start_recording(int) override { return false; }
    void mark_capture_end() override {}
    void clear_capture_end() override {}
    std::pair<std::string, double> stop_recording(int, double) override { return {{}, 0.0}; }
    bool is_recording() const override { return false; }
    void expect_stop() override {}
    bool is_being_stopped() const override { return false; }
    double get_record_start() const override { return 0; }
    bool is_stalled() const override { return false; }
    bool has_stream_error() const override { return false; }
    bool has_device_changed() const override { return false; }
    bool force_reset() override { return false; }
    void refresh_audio_devices() override {}
    std::optional<std::string> default_input_device_name() override { return std::nullopt; }
};

class SilentShell final : public DesktopShell {
  public:
    void notify(const std::string&, const std::string&, const std::string&) override {}
    void alert_detached(const std::string&, const std::string&) override {}
    void _show_alert(const std::string&, const std::string&, const std::string&) override {}
    bool ask_yes_no(const std::string&, const std::string&, const std::string&,
                    const std::string&) override {
        return false;
    }
    bool _ask_ok_cancel(const std::string&, const std::string&, const std::string&,
                        const std::string&) override {
        return false;
    }
    std::optional<std::string> _ask_string(const std::string&, const std::string&,
                                           const std::string&) override {
        return std::nullopt;
    }
    std::optional<std::string> _ask_text_multiline(const std::string&, const std::string&,
                                                   const std::string&) override {
        return std::nullopt;
    }
    void run_on_ui_thread(std::function<void()>, double) override {}
    void open_url(const std::string&) override {}
    void reveal_in_file_manager(const std::filesystem::path&) override {}
};

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

template <class F>
double mean_ms(int runs, F&& f) {
    f();  // warm caches and lazy statics
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i)
        f();
    return Seconds(std::chrono::steady_clock::now() - start).count() * 1000.0 / runs;
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    logging::init("");
    logging::get()->set_level(spdlog::level::warn);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    const auto dir = std::filesystem::temp_directory_path() /
                     ("quillet-bench-tray-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.json") << "{}";
    std::ofstream(dir / "builtin.json")
        << R"([{"id": "default", "name": "General Cleanup", "prompt": "p", "builtin": true}])";

    Config config;
    TemplateStore templates(dir / "templates.json", dir / "builtin.json");
    History history(dir / "history.json", system_clock());
    for (int i = 0; i < 50; ++i)
        history.add_entry("dictation number " + std::to_string(i) +
                          " with a few more words to make a realistic preview line");
    const size_t stored = history.get_recent().size();

    // The model alone, from data already in memory.
    tray::MenuInputs in(config);
    in.templates = templates.load_templates();
    for (const Json& e : history.get_recent())
        in.history.push_back({history.format_preview(e), e["raw_text"].get<std::string>()});
    in.status_state = dictation::STATE_IDLE;
    in.version = "2.0.2";
    in.variant = tray::Variant::Windows;
    size_t entries = 0;
    const double model_ms = mean_ms(200, [&] { entries = tray::build_menu(in).size(); });

    // The tray's whole rebuild: templates and history read from disk, model, QMenu drawn.
    dictation::TrayStatus status;
    IdleRecorder recorder;
    SilentShell shell;
    QuilletTray tray(TrayContext{config, dir / "config.json", status, recorder, history, templates,
                                 shell, dictation::detached_threads(), dir, OsKind::Linux,
                                 "2.0.2"});
    const double rebuild_ms = mean_ms(50, [&] { tray.rebuild_now(); });
    int actions = 0;
    std::function<void(const QMenu*)> count = [&](const QMenu* m) {
        for (QAction* a : m->actions()) {
            ++actions;
            if (a->menu())
                count(a->menu());
        }
    };
    count(tray.menu());

    // Idle: the status window and the 0.5 s poll, nothing else happening.
    tray.show(true);
    const double idle_seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    // exit(), not quit(): quit() asks the windows to close and the status window refuses.
    QTimer::singleShot(static_cast<int>(idle_seconds * 1000), [] { QCoreApplication::exit(0); });
    const double cpu0 = cpu_seconds();
    auto wall0 = std::chrono::steady_clock::now();
    QApplication::exec();
    const double wall = Seconds(std::chrono::steady_clock::now() - wall0).count();
    const double cpu_pct = (cpu_seconds() - cpu0) / wall * 100.0;

    std::printf("history entries:               %zu\n", stored);
    std::printf("top-level entries:             %zu (menu actions drawn, all levels: %d)\n",
                entries, actions);
    std::printf("menu model build:              %.3f ms   (target < 20 ms: %s)\n", model_ms,
                model_ms < 20 ? "met" : "MISSED");
    std::printf("tray rebuild (disk+model+QMenu): %.3f ms (target < 20 ms: %s)\n", rebuild_ms,
                rebuild_ms < 20 ? "met" : "MISSED");
    std::printf(
        "idle CPU with 0.5 s poll:      %.4f %% of one core over %.1f s (target < 0.2 %%: %s)\n",
        cpu_pct, wall, cpu_pct < 0.2 ? "met" : "MISSED");
    std::filesystem::remove_all(dir);
    return 0;
}
