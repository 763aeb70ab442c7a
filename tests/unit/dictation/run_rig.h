#pragma once
// The dictation run wired to fakes for every port: a recording of 2 s is waiting to be
// stopped when the rig is made, and go() runs one stop-and-transcribe to the end.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/dictation/dictation_run.h"
#include "port_fakes.h"
#include "support/dictation_fakes.h"
#include "support/log_capture.h"

namespace quillet::testing {

class CountingTray : public TrayView {
  public:
    void rebuild_menu() override { ++rebuilds; }
    void show_rate_limited_alert() override { ++alerts; }
    std::atomic<int> rebuilds{0};
    std::atomic<int> alerts{0};
};

class ThrowingStopRecorder : public FakeRecorder {
  public:
    using FakeRecorder::FakeRecorder;
    std::pair<std::string, double> stop_recording(int, double) override {
        throw Error("device vanished");
    }
};

struct RunRig {
    explicit RunRig(OsKind os = OsKind::Linux, bool throwing_stop = false)
        : recorder(throwing_stop ? std::make_unique<ThrowingStopRecorder>(clock)
                                 : std::make_unique<FakeRecorder>(clock)) {
        config.set("sound_on", true);
        config.set("mode", "cloud");
        tray.set_active_tray(&tray_view);
        recorder->begin_recording_at(clock.monotonic() - 2.0);
        run = std::make_unique<DictationRun>(
            DictationContext{os, config, *recorder, cues, status, tray, threads, compressor,
                             templates, cloud, history, remote, paster, shell, models, local,
                             downloads, os == OsKind::MacOS ? &permissions : nullptr});
    }
    void go() {
        run->_stop_and_transcribe();
        threads.join_all();
    }
    std::vector<std::string> status_lines() const {
        std::vector<std::string> lines;
        const std::string all = out.str(), mark = "\r\x1b[K";
        for (size_t pos = all.find(mark); pos != std::string::npos;) {
            size_t next = all.find(mark, pos + 1);
            std::string t =
                all.substr(pos + mark.size(), next == std::string::npos ? std::string::npos
                                                                        : next - pos - mark.size());
            if (!t.empty() && t.back() == '\n')
                t.pop_back();
            lines.push_back(t);
            pos = next;
        }
        return lines;
    }

    FakeClock clock;
    Config config;
    std::unique_ptr<FakeRecorder> recorder;
    FakeCuePlayer cues;
    std::ostringstream out;
    StatusLine status{out};
    TrayStatus tray;
    CountingTray tray_view;
    JoiningThreads threads;
    FakeCompressor compressor;
    FakeTemplates templates;
    FakeCloud cloud;
    FakeHistory history;
    FakeRemote remote;
    FakePaster paster;
    FakeShell shell;
    FakeModels models;
    FakeLocalRecognizer recognizer;
    FakeRedactor redactor;
    RecordingProvider provider;
    FakeAudit audit;
    LocalPipeline local{recognizer, redactor, provider, audit, models};
    LocalModelDownloads downloads{models, shell, threads, OsKind::Linux};
    FakePermissions permissions;
    LogCapture logs;
    std::unique_ptr<DictationRun> run;
};

}  // namespace quillet::testing
