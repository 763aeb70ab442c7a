#pragma once
// The dictation run: everything from the end of a recording to the delivered text. It stops
// the recorder, compresses the audio, turns it into text in cloud or local mode, records the
// raw text in the history, delivers the text to the focused application or to a remote
// receiver, and reports every failure in its own words on the console, by cue and, where
// needed, by notification.
//
// Threading: _stop_and_transcribe runs on a fresh worker thread per stop (dispatch,
// watchdog); several runs may overlap, and only the first to stop the recorder gets the
// audio. Overlapping runs record history and deliver in the order their recordings ended
// (DeliveryOrder), and the tray's transcribing flag stays up until the last of them ends.
// The run reads Config afresh each time and keeps no other state between runs.
#include <mutex>

#include "core/audio/audio_recorder.h"
#include "core/audio/cue_player.h"
#include "core/dictation/background.h"
#include "core/dictation/delivery_order.h"
#include "core/dictation/local_pipeline.h"
#include "core/dictation/ports.h"
#include "core/dictation/tray_status.h"
#include "core/util/os_kind.h"
#include "core/util/status_line.h"

namespace quillet::dictation {

struct DictationContext {
    OsKind os;
    Config& config;
    AudioRecorder& recorder;
    CuePlayer& cues;
    StatusLine& status;
    TrayStatus& tray;
    ThreadStarter& threads;
    AudioCompressor& compressor;
    TemplateSource& templates;
    CloudTranscriber& cloud;
    HistoryStore& history;
    RemoteDelivery& remote;
    Paster& paster;
    Shell& shell;
    ModelStore& models;
    LocalPipeline& local;
    LocalModelDownloads& downloads;
    PermissionCheck* permissions = nullptr;  // macOS only
};

class DictationRun {
  public:
    explicit DictationRun(DictationContext context,
                          double order_wait_limit = DeliveryOrder::WAIT_LIMIT)
        : ctx_(std::move(context)), order_(order_wait_limit) {}

    // The whole run; never throws, returns nothing.
    void _stop_and_transcribe();
    // Chooses the mode and produces the text. Cloud failures propagate; a local failure
    // becomes a cancelled-dictation result (nothing is ever sent to the cloud after it).
    TranscriptionResult _transcribe(const std::string& wav, double duration);

  private:
    void deliver(const TranscriptionResult& result, const std::string& text, bool rdp_focused);
    void record_history(const TranscriptionResult& result);
    void report_failure(const std::exception& e);
    TranscriptionResult local_failure(const std::string& reason);

    class TranscribingFlag;

    DictationContext ctx_;
    DeliveryOrder order_;
    std::mutex transcribing_mu_;
    int transcribing_runs_ = 0;  // guarded by transcribing_mu_
};

}  // namespace quillet::dictation
