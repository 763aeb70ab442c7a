/*
 * Stands in for the desktop: each notification, alert, question, URL or reveal becomes an entry in
 * one call log, and questions then take their answer from a queue the test filled beforehand.
 * Yes/no and text answers have separate queues, and one mutex guards both queues and the log.
 * Answers must be queued before the code under test asks, since a question never waits for one.
 */
#pragma once
// A DesktopShell that records every call in order and answers questions from a script, so
// tests can check what the user was told and drive what the user answers.
//
// Threading: safe from any thread. run_on_ui_thread runs the task at once on the caller.
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/shell/desktop_shell.h"

namespace quillet::testing {

class RecordingShell : public DesktopShell {
  public:
    // One shape serves all kinds, so some fields are reused: subtitle holds the button label for
    // "show_alert" and the default text for the text prompts, while message holds the URL or path
    // for "open_url" and "reveal".
    struct Call {
        std::string kind, title, subtitle, message;
    };

    void notify(const std::string& title, const std::string& subtitle,
                const std::string& message) override {
        record({"notify", title, subtitle, message});
    }
    void alert_detached(const std::string& title, const std::string& message) override {
        record({"alert", title, "", message});
    }
    void _show_alert(const std::string& title, const std::string& message,
                     const std::string& button) override {
        record({"show_alert", title, button, message});
    }
    bool ask_yes_no(const std::string& title, const std::string& message, const std::string&,
                    const std::string&) override {
        // Logged before the answer is taken, so a question with no scripted answer still shows up.
        // The button labels are not kept.
        record({"ask_yes_no", title, "", message});
        return next_bool();
    }
    bool _ask_ok_cancel(const std::string& title, const std::string& message,
                        const std::string&, const std::string&) override {
        record({"ask_ok_cancel", title, "", message});
        return next_bool();
    }
    std::optional<std::string> _ask_string(const std::string& title, const std::string& message,
                                           const std::string& default_text) override {
        record({"ask_string", title, default_text, message});
        return next_text();
    }
    std::optional<std::string> _ask_text_multiline(const std::string& title,
                                                    const std::string& message,
                                                    const std::string& default_text) override {
        record({"ask_text_multiline", title, default_text, message});
        return next_text();
    }
    // The delay is ignored and nothing is logged. No lock is held during the task, so it may call
    // back into this shell.
    void run_on_ui_thread(std::function<void()> task, double) override { task(); }
    void open_url(const std::string& url) override { record({"open_url", "", "", url}); }
    void reveal_in_file_manager(const std::filesystem::path& path) override {
        record({"reveal", "", "", path.string()});
    }

    // Answers for the next questions, in order; with none left, yes/no answers false and
    // text prompts answer cancelled.
    void answer_bool(bool value) {
        std::lock_guard lock(mu_);
        bools_.push_back(value);
    }
    // A queued nullopt cancels one prompt in the middle of a script: nullopt followed by "abc"
    // cancels the first prompt and answers the second.
    void answer_text(std::optional<std::string> value) {
        std::lock_guard lock(mu_);
        texts_.push_back(std::move(value));
    }

    // Returns a copy, so a test can go through it while other threads keep logging.
    std::vector<Call> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

  private:
    void record(Call call) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(call));
    }
    // Shared by ask_yes_no and _ask_ok_cancel, so answers go by the order of asking, whatever the
    // kind: with true, false queued, a yes/no question gets true and the OK/Cancel after it false.
    bool next_bool() {
        std::lock_guard lock(mu_);
        if (bools_.empty()) return false;
        bool value = bools_.front();
        bools_.pop_front();
        return value;
    }
    // Single-line and multi-line prompts draw on this same queue. An empty string is a real
    // answer, distinct from nullopt.
    std::optional<std::string> next_text() {
        std::lock_guard lock(mu_);
        if (texts_.empty()) return std::nullopt;
        auto value = texts_.front();
        texts_.pop_front();
        return value;
    }

    // Held separately for logging and for taking the answer. When several threads ask at once, the
    // order of answers may therefore differ from the order in the log.
    mutable std::mutex mu_;
    std::vector<Call> calls_;
    std::deque<bool> bools_;
    std::deque<std::optional<std::string>> texts_;
};

}  // namespace quillet::testing
