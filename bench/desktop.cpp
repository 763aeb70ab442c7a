// The Linux desktop figures, on the real X server and sound server of the test environment
// (`./dev bench desktop` starts both; run by hand, source scripts/test-env's env first):
//   1. hotkey: XTest key press sent -> HotkeyListener's on_press, through the real X11 key
//      capture with its grab test and the menu mask the program sends before an Alt
//      hotkey's press (an upper bound of "X event -> on_press": it includes the X server's
//      own handling of the fake event).                                        target < 2 ms
//   2. paste: the read-confirmed clipboard restore delay of paste_linux (the target asked
//      for our text) against the fixed 0.15 s, into a real focused Qt text field; and the
//      time to copy another application's clipboard, every format, before a paste.
//   3. idle: CPU share and resident memory of the running quillet program over 30 s.
//                                                                   target < 0.2 % of a core
//      Anchor, over the 30 s before quillet starts: a bare PortAudio capture stream opened
//      in this process with the recorder's rate, buffer and latency, i.e. what keeping the
//      microphone open costs on this machine before quillet does anything.
//   4. release -> text in the field, for a 3 s dictation, the real program against a
//      loopback transcription service that answers at once.                  target < 300 ms
//
// Usage: bench_desktop [rounds]   (default 7 dictations; 300 key presses; 15 pastes)
#include <QGuiApplication>
#include <QMetaObject>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/null_sink.h>

#include "core/audio/portaudio_input.h"
#include "core/audio/portaudio_session.h"
#include "core/audio/recorder.h"
#include "core/delivery/paste.h"
#include "core/input/hotkey_listener.h"
#include "core/input/modifier_tap_mask.h"
#include "core/input/self_injection_guard.h"
#include "core/util/clock.h"
#include "core/util/logging.h"
#include "platform/audio_library_messages.h"
#include "platform/linux/x11_frontmost_window.h"
#include "platform/linux/x11_key_capture.h"
#include "support/child_process.h"
#include "support/loopback_server.h"
#include "ui/qt_clipboard.h"

// Xlib last: its macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace quillet;
using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

constexpr unsigned RIGHT_ALT_KEYCODE = 108;  // X keycode; input event code 100

double ms_between(Clk::time_point a, Clk::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Stats {
    double median, p90, max;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty())
        return {-1, -1, -1};
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)], v.back()};
}

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// "w" + std::to_string(n) trips GCC 12's false -Wrestrict at -O3; appending does not.
std::string numbered(const char* prefix, long long n) {
    std::string s = prefix;
    s += std::to_string(n);
    return s;
}

void xtest_key(Display* d, unsigned keycode, bool down) {
    XTestFakeKeyEvent(d, keycode, down ? True : False, CurrentTime);
    XFlush(d);
}

// --- 1. hotkey latency ----------------------------------------------------------------------

void bench_hotkey(int presses) {
    std::atomic<long long> pressed_at{0}, released_at{0};
    auto now_ns = [] { return Clk::now().time_since_epoch().count(); };
    // As the program has it: Right Alt's press sends the menu mask first, which the guarded
    // capture then drops.
    SelfInjectionGuard guard(system_clock());
    X11Desktop desktop(&guard);
    HotkeyListener listener(
        {100}, {{100, "right alt"}},
        HotkeyCallbacks{tap_mask::with_mask([&](unsigned) { pressed_at = now_ns(); }, {100},
                                            OsKind::Linux, [&] { desktop.mask_modifier_tap(); },
                                            logging::get("bench")),
                        [&](unsigned) { released_at = now_ns(); }, nullptr},
        "keycode", logging::get("bench"));
    X11KeyCapture capture(&guard);
    std::string error;
    if (!capture.start([&](unsigned c, bool down) { listener.on_key(c, down); }, &error)) {
        std::printf("hotkey: key capture failed: %s\n", error.c_str());
        return;
    }
    Display* d = XOpenDisplay(nullptr);
    std::this_thread::sleep_for(200ms);
    auto wait_for = [](std::atomic<long long>& stamp) {
        const auto end = Clk::now() + 1s;
        while (stamp.load() == 0 && Clk::now() < end)
            std::this_thread::yield();
        return stamp.load() != 0;
    };
    std::vector<double> us;
    int lost = 0;
    for (int i = 0; i < presses; ++i) {
        pressed_at = 0;
        const long long t0 = now_ns();
        xtest_key(d, RIGHT_ALT_KEYCODE, true);
        if (wait_for(pressed_at)) {
            us.push_back(double(pressed_at.load() - t0) / 1000.0);
        } else {
            ++lost;
        }
        released_at = 0;
        xtest_key(d, RIGHT_ALT_KEYCODE, false);
        wait_for(released_at);
        std::this_thread::sleep_for(2ms);
    }
    XCloseDisplay(d);
    capture.stop();
    const Stats s = stats(us);
    std::printf(
        "1. hotkey  XTest press sent -> on_press (%d presses%s): median %.3f ms  p90 %.3f ms  "
        "max %.3f ms  (target 2 ms: median is %.3fx the target)\n",
        presses, lost ? ", some lost" : "", s.median / 1000, s.p90 / 1000, s.max / 1000,
        s.median / 1000 / 2.0);
}

// --- 2. clipboard restore -------------------------------------------------------------------

void focus_window(const std::string& title) {
    std::system(
        ("xdotool search --name " + title + " windowactivate --sync >/dev/null 2>&1").c_str());
    std::this_thread::sleep_for(200ms);
}

void bench_paste(int& argc, char** argv, int pastes) {
    QGuiApplication app(argc, argv);
    QtClipboard clipboard(QtClipboard::Which::Clipboard);
    QtClipboard selection(QtClipboard::Which::Primary);
    X11Desktop desktop;
    testing::ChildProcess field({QUILLET_TEXT_FIELD_WINDOW, "quillet-bench-paste"});
    if (!field.wait_for_stdout("READY", 15)) {
        std::printf("2. paste: the text field window did not start\n");
        return;
    }
    std::vector<double> waited_ms, save_ms;
    int confirmed = 0, restored = 0, landed = 0;
    std::thread worker([&] {
        focus_window("quillet-bench-paste");
        std::string expected;
        for (int i = 0; i < pastes; ++i) {
            clipboard.set_text("what the user had");
            const std::string word = numbered("p", i) + " ";
            const double waited =
                paste::paste_linux(word, true, [] { return PasteChord::CtrlV; }, clipboard,
                                   selection, desktop, system_clock());
            waited_ms.push_back(waited * 1000);
            if (waited < paste::LINUX_READ_WAIT_LIMIT - 0.001)
                ++confirmed;
            expected += word;
            if (field.wait_for_stdout("TEXT:" + expected + "\n", 3))
                ++landed;
            if (clipboard.get_text().value_or("") == "what the user had")
                ++restored;
            std::this_thread::sleep_for(100ms);
        }
        // What the paste now does before anything else: copy another application's clipboard
        // (xclip, serving rich text) in every format, to put it back afterwards.
        for (int i = 0; i < 15; ++i) {
            std::system(
                "printf '<p>what the <b>user</b> had</p>' | xclip -selection clipboard -t "
                "text/html -i");
            const auto t0 = Clk::now();
            const auto saved = clipboard.save_all();
            if (saved && !saved->formats.empty())
                save_ms.push_back(ms_between(t0, Clk::now()));
        }
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    worker.join();
    const Stats saving = stats(save_ms);
    const Stats s = stats(waited_ms);
    std::printf(
        "2. paste   clipboard restored after the chord (%d pastes, %d landed, %d restored, %d "
        "read-confirmed): median %.1f ms  p90 %.1f ms  max %.1f ms  vs the fixed 150 ms "
        "(median is %.2fx the fixed wait)\n",
        pastes, landed, restored, confirmed, s.median, s.p90, s.max, s.median / 150.0);
    std::printf(
        "     saving another application's clipboard (rich text from xclip, %zu of 15 read) "
        "before the paste: median %.2f ms  max %.2f ms\n",
        save_ms.size(), saving.median, saving.max);
}

// --- 3 and 4: the running program -----------------------------------------------------------

// What a thread has used so far, from its schedstat: CPU nanoseconds (exact, where stat's
// ticks are 10 ms) and how many times it has been run, i.e. its wake-ups.
struct ThreadUse {
    long long cpu_ns = 0;
    long long runs = 0;
    ThreadUse& operator+=(const ThreadUse& o) {
        cpu_ns += o.cpu_ns;
        runs += o.runs;
        return *this;
    }
};

ThreadUse read_schedstat(const std::filesystem::path& task) {
    ThreadUse u;
    long long waited = 0;
    std::ifstream(task / "schedstat") >> u.cpu_ns >> waited >> u.runs;
    return u;
}

struct ProcSample {
    long rss_kb = 0;
    std::map<std::string, ThreadUse> threads;  // by thread name
    long long total_ns() const {
        long long t = 0;
        for (const auto& [name, use] : threads)
            t += use.cpu_ns;
        return t;
    }
};

ProcSample sample(pid_t pid) {
    ProcSample s;
    const std::string proc = numbered("/proc/", pid);
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        // The PortAudio, watchdog and housekeeping threads inherit the program's name.
        if (task.path().filename() == std::to_string(pid))
            name = "main";
        else if (name == "quillet")
            name = "other quillet threads";
        s.threads[name] += read_schedstat(task.path());
    }
    std::ifstream status(proc + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            s.rss_kb = std::atol(line.c_str() + 6);
    }
    return s;
}

// What this process's threads that are not in `before` (the stream's own) have used.
ThreadUse new_threads_use(const std::set<std::string>& before) {
    ThreadUse total;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        if (!before.count(task.path().filename().string()))
            total += read_schedstat(task.path());
    }
    return total;
}

std::set<std::string> own_threads() {
    std::set<std::string> tids;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
        tids.insert(task.path().filename().string());
    return tids;
}

// The anchor for the idle figure: the microphone stream the recorder keeps open, with
// nothing behind its callback.
class BareStream {
  public:
    BareStream() : input_(session_) {
        try {
            const InputDevice dev = input_.default_input_device();
            const InputBlockFn ignore = [](void*, const float*, std::size_t,
                                           unsigned long) noexcept {};
            rate_ = dev.default_sample_rate;
            input_.open_stream(static_cast<int>(dev.default_sample_rate),
                               Recorder::FRAMES_PER_BUFFER, Recorder::SUGGESTED_LATENCY, ignore,
                               nullptr);
        } catch (const std::exception& e) {
            error_ = e.what();
        }
    }
    const std::string& error() const { return error_; }
    double rate() const { return rate_; }

  private:
    // Before the session: its initialisation is what prints the probe messages.
    platform::RoutedLibraries quiet_ = platform::route_audio_library_messages_to_log();
    PortAudioSession session_;
    PortAudioInput input_;
    std::string error_;
    double rate_ = 0;
};

// What one wake-up costs on this machine: CPU % of one core spent by a thread that does
// nothing but wake `per_second` times a second, on absolute deadlines so that it keeps the
// rate. An idle stream's cost is roughly its threads' wake-ups times this; on a VM it is
// several times what it is on bare hardware.
double wake_cost_pct(double per_second, std::chrono::seconds length) {
    double pct = 0;
    std::thread([&] {
        const auto period = std::chrono::duration_cast<Clk::duration>(
            std::chrono::duration<double>(1.0 / per_second));
        timespec a{}, b{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        const auto start = Clk::now();
        for (auto next = start + period; next < start + length; next += period)
            std::this_thread::sleep_until(next);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        const double cpu = double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
        pct = 100.0 * cpu / ms_between(start, Clk::now()) * 1000;
    }).join();
    return pct;
}

void bench_program(int rounds) {
    const std::string dir = numbered("/tmp/quillet-bench-desktop-", getpid());
    std::filesystem::create_directories(dir);
    testing::LoopbackServer service;
    std::atomic<long long> arrived_at{0};
    std::atomic<int> replies{0};
    service.set_handler([&](const testing::RecordedRequest& r) {
        if (r.path != "/v1/transcribe")
            return testing::ScriptedReply::with(404, "{}");
        arrived_at = Clk::now().time_since_epoch().count();
        const std::string text = numbered("w", ++replies);
        return testing::ScriptedReply::with(
            200, "{\"text\": \"" + text + "\", \"raw\": \"" + text +
                     "\", \"language\": \"en\", \"latency_ms\": 1, \"word_count\": 1, "
                     "\"cleanup_applied\": false}");
    });
    {
        std::ofstream cfg(dir + "/config.json");
        cfg << "{\n  \"proxy_url\": \"" << service.base_url()
            << "\",\n  \"groq_api_key\": \"gsk_bench\",\n  \"onboarding_completed\": true,\n"
               "  \"hotkey\": \"alt_r\",\n  \"hotkey_secondary\": \"\",\n  \"sound_on\": false,\n"
               "  \"templates_enabled\": false,\n  \"double_tap_lock\": false\n}\n";
    }
    const std::string speech = dir + "/speech.wav";
    std::system(("espeak-ng -w " + speech +
                 " 'testing one two three, this is a dictation of three seconds' 2>/dev/null")
                    .c_str());

    testing::ChildProcess field({QUILLET_TEXT_FIELD_WINDOW, "quillet-bench-target"});
    if (!field.wait_for_stdout("READY", 15)) {
        std::printf("3/4: the text field window did not start\n");
        return;
    }
    // 3a. The anchor first, on its own: two capture streams on one sound server make it
    // deliver more often to both, which inflated each figure when they ran side by side.
    double bare_pct = 0, bare_wakes = 0, bare_rate = 0;
    std::string bare_error;
    {
        const auto before_stream = own_threads();
        BareStream bare;
        std::this_thread::sleep_for(3s);
        const ThreadUse bare_a = new_threads_use(before_stream);
        const auto t0 = Clk::now();
        std::this_thread::sleep_for(30s);
        const ThreadUse bare_b = new_threads_use(before_stream);
        const double seconds = ms_between(t0, Clk::now()) / 1000;
        bare_error = bare.error();
        bare_rate = bare.rate();
        bare_pct = 100.0 * double(bare_b.cpu_ns - bare_a.cpu_ns) / 1e9 / seconds;
        bare_wakes = double(bare_b.runs - bare_a.runs) / seconds;
    }
    const double buffers = bare_rate / Recorder::FRAMES_PER_BUFFER;
    const double wake_pct = bare_rate > 0 ? wake_cost_pct(buffers, 10s) : 0;

    testing::ChildProcess app({std::string(QUILLET_BINARY_DIR) + "/src/quillet"},
                              {{"QUILLET_DATA_DIR", dir}});
    if (!app.wait_for_stdout("Listening...", 60)) {
        std::printf("3/4: quillet did not start: %s\n", app.stderr_text().c_str());
        return;
    }

    // 3b. Idle: settle, then 30 s of nothing.
    std::this_thread::sleep_for(3s);
    const std::string load_idle = load_average();
    const ProcSample a = sample(app.pid());
    const auto t0 = Clk::now();
    std::this_thread::sleep_for(30s);
    const ProcSample b = sample(app.pid());
    const double seconds = ms_between(t0, Clk::now()) / 1000;
    const double cpu_pct = 100.0 * double(b.total_ns() - a.total_ns()) / 1e9 / seconds;
    std::printf(
        "3. idle    quillet over %.1f s: CPU %.3f %% of one core (target 0.2 %%: %.2fx the "
        "target), RSS %.1f MB  (load %s)\n",
        seconds, cpu_pct, cpu_pct / 0.2, b.rss_kb / 1024.0, load_idle.c_str());
    std::printf("     by thread:");
    for (const auto& [name, use] : b.threads) {
        const auto before = a.threads.find(name);
        const ThreadUse start = before == a.threads.end() ? ThreadUse{} : before->second;
        const long long spent = use.cpu_ns - start.cpu_ns;
        if (spent > 0)
            std::printf("  %s %.3f %% (%.1f wakes/s)", name.c_str(),
                        100.0 * double(spent) / 1e9 / seconds,
                        double(use.runs - start.runs) / seconds);
    }
    std::printf("\n");
    if (bare_error.empty())
        std::printf(
            "     anchor: a bare capture stream with the recorder's settings, the 30 s before: CPU "
            "%.3f %% of one core (%.2fx the target), %.1f wakes/s; quillet is %.2fx the bare "
            "stream\n",
            bare_pct, bare_pct / 0.2, bare_wakes, bare_pct > 0 ? cpu_pct / bare_pct : 0.0);
    else
        std::printf("     anchor: no bare stream: %s\n", bare_error.c_str());
    if (bare_rate > 0)
        std::printf(
            "     wake-up cost: a thread that does nothing but wake %.1f times a second (once "
            "per %d-frame buffer at %.0f Hz) costs %.3f %% of one core here, %.1f us a wake\n",
            buffers, Recorder::FRAMES_PER_BUFFER, bare_rate, wake_pct,
            wake_pct / 100.0 / buffers * 1e6);

    // 4. Release -> text in the field.
    Display* d = XOpenDisplay(nullptr);
    focus_window("quillet-bench-target");
    std::vector<double> total, to_request, request_to_text;
    std::string expected;
    for (int i = 1; i <= rounds; ++i) {
        arrived_at = 0;
        xtest_key(d, RIGHT_ALT_KEYCODE, true);
        std::system(("paplay -d mic " + speech + " &").c_str());
        std::this_thread::sleep_for(3s);
        const auto released = Clk::now();
        xtest_key(d, RIGHT_ALT_KEYCODE, false);
        expected += numbered("w", i) + " ";
        if (!field.wait_for_stdout("TEXT:" + expected + "\n", 15)) {
            std::printf("4. dictation %d: text did not arrive\n%s\n", i, app.stdout_text().c_str());
            break;
        }
        const auto shown = Clk::now();
        total.push_back(ms_between(released, shown));
        const Clk::time_point arrived{Clk::duration(arrived_at.load())};
        to_request.push_back(ms_between(released, arrived));
        request_to_text.push_back(ms_between(arrived, shown));
        std::this_thread::sleep_for(700ms);  // the clipboard restore and the cue finish
    }
    XCloseDisplay(d);
    const Stats s = stats(total), q = stats(to_request), t = stats(request_to_text);
    std::printf(
        "4. release -> text in the field, 3 s dictation, double-tap lock off (%zu runs): "
        "median %.1f ms  p90 %.1f ms  max %.1f ms  (target 300 ms: median is %.2fx the "
        "target)\n     of which release -> request at the service %.1f ms, reply -> text "
        "%.1f ms (includes paste's 50 ms settle)  (load %s)\n",
        total.size(), s.median, s.p90, s.max, s.median / 300.0, q.median, t.median,
        load_average().c_str());
    app.send_signal(SIGTERM);
    app.wait_exit(10);
    std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
        std::fprintf(stderr,
                     "bench_desktop needs the test X server and sound server: run it through "
                     "`./dev bench desktop`, or `scripts/test-env start DIR && source DIR/env`.\n");
        return 2;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    logging::init_for_test(std::make_shared<spdlog::sinks::null_sink_mt>());
    std::printf("load at start: %s\n", load_average().c_str());
    bench_hotkey(300);
    bench_paste(argc, argv, 15);
    bench_program(rounds);
    std::printf("load at end: %s\n", load_average().c_str());
    return 0;
}
