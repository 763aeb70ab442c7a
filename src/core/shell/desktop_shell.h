#pragma once
// How the program reaches the user outside the tray menu: notifications, alerts, questions,
// the browser and the file manager. The Qt desktop shell implements it for every platform;
// the console member stands in where no display exists. Core code depends only on this
// interface, so it runs headless and its tests use a recording fake.
//
// Threading: every member may be called from any thread. notify, alert_detached,
// run_on_ui_thread, open_url and reveal_in_file_manager return at once. _show_alert and the
// ask_* members wait for the user: from a worker thread they marshal the dialog to the UI
// thread and block until it is answered (at most DIALOG_TIMEOUT_SECONDS, then they answer
// "cancelled"); on the UI thread they run the dialog at once. The caller keeps ownership of
// the shell; it lives for the process.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quillet {

// How long a worker waits for a dialog before it goes on as if the user cancelled.
inline constexpr double DIALOG_TIMEOUT_SECONDS = 300.0;

class DesktopShell {
  public:
    virtual ~DesktopShell() = default;

    // A desktop notification; failures are swallowed.
    virtual void notify(const std::string& title, const std::string& subtitle,
                        const std::string& message) = 0;
    // An alert with one "OK" button, shown without blocking the caller. It comes unasked
    // (after a dictation, at a key press), so it leaves the keyboard focus where it is.
    virtual void alert_detached(const std::string& title, const std::string& message) = 0;

    // An alert with one button; returns when it is dismissed.
    virtual void _show_alert(const std::string& title, const std::string& message,
                             const std::string& button) = 0;
    // True only for the first button (yes / OK); false for the other, a close, or a time-out.
    // ask_yes_no is for questions that come unasked and leaves the keyboard focus where it
    // is; _ask_ok_cancel follows a menu choice and takes it.
    virtual bool ask_yes_no(const std::string& title, const std::string& message,
                            const std::string& yes_label = "Yes",
                            const std::string& no_label = "No") = 0;
    virtual bool _ask_ok_cancel(const std::string& title, const std::string& message,
                                const std::string& ok_label = "OK",
                                const std::string& cancel_label = "Cancel") = 0;
    // The entered text, or nullopt when cancelled (an empty entry is "", not cancelled).
    virtual std::optional<std::string> _ask_string(const std::string& title,
                                                   const std::string& message,
                                                   const std::string& default_text) = 0;
    virtual std::optional<std::string> _ask_text_multiline(const std::string& title,
                                                           const std::string& message,
                                                           const std::string& default_text) = 0;

    // Runs `task` later on the UI thread, after `delay_seconds`.
    virtual void run_on_ui_thread(std::function<void()> task, double delay_seconds = 0.0) = 0;
    // Opens the address in the default browser.
    virtual void open_url(const std::string& url) = 0;
    // Shows the file's folder in the file manager, with the file selected where possible.
    virtual void reveal_in_file_manager(const std::filesystem::path& path) = 0;
};

}  // namespace quillet
