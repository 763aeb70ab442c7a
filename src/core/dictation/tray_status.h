#pragma once
// The status the tray shows and the few things worker threads ask of it: the transcribing
// flag, "rebuild your menu" after a new history entry, and the once-per-process notice that
// the shared cleanup service was rate-limited. The rules live here; the tray only renders.
//
// Threading: every TrayStatus member is safe from any thread. The transcribing flag and the
// rate-limit flag each have their own mutex and no other lock is held while either is taken;
// the view is called outside both.
#include <mutex>
#include <string_view>

#include "core/util/os_kind.h"

namespace quillet::dictation {

inline constexpr std::string_view STATE_IDLE = "idle";
inline constexpr std::string_view STATE_RECORDING = "recording";
inline constexpr std::string_view STATE_TRANSCRIBING = "transcribing";

// What the tray implements. Both calls come from worker threads and must not block on the
// user: the macOS tray posts them to its UI thread, the Windows tray shows the alert on a
// thread of its own.
class TrayView {
  public:
    virtual ~TrayView() = default;
    virtual void rebuild_menu() = 0;
    virtual void show_rate_limited_alert() = 0;
};

class TrayStatus {
  public:
    void set_transcribing(bool value);
    bool is_transcribing() const;

    // The tray registers itself when constructed (the last one wins); nullptr detaches.
    // The view must stay alive until it is detached or the process ends.
    void set_active_tray(TrayView* view);

    // Asks the active tray to rebuild its menu; nothing when there is no tray yet. A failure
    // is logged as a warning and otherwise ignored.
    void request_menu_refresh();

    // Shows the rate-limited alert the first time it is called in this process, from
    // whichever thread gets there first; every other call returns at once. While no tray
    // exists nothing is shown and the one alert is kept for later.
    void notify_rate_limited();
    bool rate_limit_shown() const;

  private:
    TrayView* view() const;

    mutable std::mutex transcribing_mu_;
    bool transcribing_ = false;
    mutable std::mutex view_mu_;
    TrayView* view_ = nullptr;
    mutable std::mutex rate_mu_;
    bool rate_limit_shown_ = false;
};

// The state the status display shows. macOS lets transcribing win when both are set,
// Windows (and Linux, which follows it) lets recording win.
std::string_view status_state(OsKind os, bool transcribing, bool recording);
// The status line of the menu for a state: "Ready", "Recording...", "Transcribing...".
std::string_view status_label(std::string_view state);

}  // namespace quillet::dictation
