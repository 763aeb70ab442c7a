/*
 * Sends an old raw transcript through the replay call again and pastes the outcome. replay() only
 * hands the text to a new thread, and run_replay() does the work there in order: call, one retry
 * after a wait if cleanup was rate-limited, refusal if it still is, then paste. Failures end in a
 * log line or a notice to the user, because nobody waits for the thread's result. With templates
 * switched off, the rate-limit checks are skipped and the text is pasted as it comes back.
 */
#include "core/tray/history_replay.h"

#include <exception>
#include <optional>
#include <utility>

#include "core/util/logging.h"
#include "core/util/text.h"

namespace quillet::tray {
namespace {

// A result without a cleanup error compares unequal here, since an empty optional never equals one
// holding a value.
bool rate_limited(const TranscriptionResult& result) {
    return result.cleanup_error() == std::optional<std::string>("rate_limited");
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

int count_words(const std::string& text) {
    int words = 0;
    bool in_word = false;
    for (char c : text) {
        if (is_space(c)) {
            in_word = false;
        } else if (!in_word) {
            // Only the first character after white space counts, so "  one  two" gives 2 and a
            // text of blanks gives 0.
            in_word = true;
            ++words;
        }
    }
    return words;
}

HistoryReplay::HistoryReplay(Config& config, ReplayCall replay_call, ActiveTemplate active_template,
                             dictation::Paster& paster, DesktopShell& shell,
                             dictation::TrayStatus& status, Clock& clock,
                             dictation::ThreadStarter& threads, OsKind os)
    : config_(config),
      replay_call_(std::move(replay_call)),
      active_template_(std::move(active_template)),
      paster_(paster),
      shell_(shell),
      status_(status),
      clock_(clock),
      threads_(threads),
      os_(os) {}

void HistoryReplay::replay(std::string raw_text) {
    // The lambda owns its copy of the text, because replay() has returned by the time the thread
    // reads it. It also holds a bare `this`.
    threads_.start("history-replay", [this, raw = std::move(raw_text)] { run_replay(raw); });
}

void HistoryReplay::run_replay(const std::string& raw_text) {
    auto log = logging::get("tray");
    // Read once, so the retry and the later refusal follow the same choice even if the user
    // toggles templates during the wait.
    const bool cleanup = config_.get_bool("templates_enabled", true);
    TranscriptionResult result;
    try {
        const std::string prompt = cleanup ? active_template_(config_) : std::string();
        result = replay_call_(raw_text, config_, prompt, cleanup);
        // The retry sits inside the same try block, so a second call that throws is reported just
        // like the first.
        if (cleanup && rate_limited(result)) {
            log->info("Replay rate-limited on attempt 1, retrying after 2s");
            clock_.sleep_for(REPLAY_RETRY_DELAY_SECONDS);
            result = replay_call_(raw_text, config_, prompt, cleanup);
        }
    } catch (const std::exception& e) {
        log->error("Replay failed: {}", e.what());
        if (os_ != OsKind::Windows) {
            try {
                shell_.notify("Replay failed", "Could not reach the Quillet proxy.",
                              std::string(text::utf8_prefix(e.what(), 200)));
            } catch (const std::exception& notify_error) {
                log->warn("Could not show the replay failure: {}", notify_error.what());
            }
        }
        return;
    }

    if (cleanup && rate_limited(result)) {
        status_.notify_rate_limited();
        shell_.notify("Template not applied", "",
                      "Groq is rate-limited right now. Try again in a minute.");
        log->warn("Replay rate-limited after retry \u2014 refusing to paste un-templated text");
        return;
    }

    const std::string text = result.text();
    // Without this check an empty result would still paste the single space added below.
    if (text.empty())
        return;
    try {
        // The trailing space separates this text from whatever is typed or pasted after it.
        paster_.paste(text + " ", true);
        log->info("Replayed {} words", count_words(text));
    } catch (const std::exception& e) {
        log->error("Replay paste failed: {}", e.what());
    }
}

}  // namespace quillet::tray
