#pragma once
// Replay of one "Recent Dictations" entry: its raw transcript goes through the active cleanup
// template and output language again (the transcription service's replay call) and the
// result is pasted into the focused application.
//
// A template the user chose is never silently skipped: when the shared cleanup service is
// rate-limited twice in a row, nothing is pasted and the user is told why. A failed call is
// told too (a click that seems to do nothing is worse), except on Windows, which shows
// nothing.
//
// Threading: replay() may be called from any thread (the tray's menu action) and returns
// at once; each call runs on a thread of its own from the ThreadStarter, so several replays
// may run at the same time. run_replay() is that thread's body. Ownership: every reference
// passed in is owned by start-up and outlives the object; the object must outlive the
// threads it starts (start-up keeps it for the life of the process).
#include <functional>
#include <string>

#include "core/dictation/background.h"
#include "core/dictation/ports.h"
#include "core/dictation/tray_status.h"
#include "core/settings/config.h"
#include "core/shell/desktop_shell.h"
#include "core/speech/transcription_result.h"
#include "core/util/clock.h"
#include "core/util/os_kind.h"

namespace quillet::tray {

// The wait before the one retry of a rate-limited cleanup.
inline constexpr double REPLAY_RETRY_DELAY_SECONDS = 2.0;

class HistoryReplay {
  public:
    // The transcription service's replay call (SttGroq::replay in the program); throws
    // quillet::Error (or any std::exception) when the call fails.
    using ReplayCall = std::function<TranscriptionResult(
        const std::string& raw, const Config& config, const std::string& prompt, bool cleanup)>;
    // The active cleanup template's prompt.
    using ActiveTemplate = std::function<std::string(const Config& config)>;

    HistoryReplay(Config& config, ReplayCall replay_call, ActiveTemplate active_template,
                  dictation::Paster& paster, DesktopShell& shell, dictation::TrayStatus& status,
                  Clock& clock, dictation::ThreadStarter& threads, OsKind os);

    // Starts the replay of `raw_text` on a new thread and returns at once.
    void replay(std::string raw_text);

    // The replay itself, on the calling thread: never throws.
    void run_replay(const std::string& raw_text);

  private:
    Config& config_;
    ReplayCall replay_call_;
    ActiveTemplate active_template_;
    dictation::Paster& paster_;
    DesktopShell& shell_;
    dictation::TrayStatus& status_;
    Clock& clock_;
    dictation::ThreadStarter& threads_;
    OsKind os_;
};

// Words in a text: runs of characters between ASCII white space.
int count_words(const std::string& text);

}  // namespace quillet::tray
