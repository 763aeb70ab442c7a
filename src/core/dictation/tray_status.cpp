/*
 * Keeps the tray's flags and view pointer, and maps the recording flags to a state and its label.
 * Requests from workers copy the pointer under its mutex and call the view after release, so a
 * slow view, or one that calls back in, does not block on these locks.
 */
#include "core/dictation/tray_status.h"

#include <exception>

#include "core/util/logging.h"

namespace quillet::dictation {

void TrayStatus::set_transcribing(bool value) {
    std::lock_guard lock(transcribing_mu_);
    transcribing_ = value;
}

bool TrayStatus::is_transcribing() const {
    std::lock_guard lock(transcribing_mu_);
    return transcribing_;
}

void TrayStatus::set_active_tray(TrayView* view) {
    std::lock_guard lock(view_mu_);
    view_ = view;
}

TrayView* TrayStatus::view() const {
    std::lock_guard lock(view_mu_);
    return view_;
}

void TrayStatus::request_menu_refresh() {
    TrayView* tray = view();
    if (tray == nullptr)
        return;
    try {
        tray->rebuild_menu();
    } catch (const std::exception& e) {
        logging::get("tray")->warn("request_menu_refresh failed: {}", e.what());
    }
}

void TrayStatus::notify_rate_limited() {
    TrayView* tray = view();
    if (tray == nullptr)
        return;
    {
        // Test and set share one lock: of two threads arriving together, one sees false and goes
        // on to the alert.
        std::lock_guard lock(rate_mu_);
        if (rate_limit_shown_)
            return;
        // Set before the alert is attempted, so one that throws still uses up the single showing.
        rate_limit_shown_ = true;
    }
    try {
        tray->show_rate_limited_alert();
    } catch (const std::exception& e) {
        logging::get("tray")->warn("rate-limit popup failed: {}", e.what());
    }
}

bool TrayStatus::rate_limit_shown() const {
    std::lock_guard lock(rate_mu_);
    return rate_limit_shown_;
}

std::string_view status_state(OsKind os, bool transcribing, bool recording) {
    if (os == OsKind::MacOS) {
        if (transcribing)
            return STATE_TRANSCRIBING;
        if (recording)
            return STATE_RECORDING;
        return STATE_IDLE;
    }
    if (recording)
        return STATE_RECORDING;
    if (transcribing)
        return STATE_TRANSCRIBING;
    return STATE_IDLE;
}

std::string_view status_label(std::string_view state) {
    if (state == STATE_RECORDING)
        return "Recording...";
    if (state == STATE_TRANSCRIBING)
        return "Transcribing...";
    // Idle and any unrecognised state both end here.
    return "Ready";
}

}  // namespace quillet::dictation
