#include "core/dictation/dictation_run.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "core/net/http_client.h"
#include "core/util/logging.h"
#include "core/util/text.h"

namespace quillet::dictation {
namespace {

logging::Logger log() {
    return logging::get("app");
}

}  // namespace

// The flag stays up while any run is transcribing: the first run in raises it, the last
// one out clears it, however each run ends.
class DictationRun::TranscribingFlag {
public:
    explicit TranscribingFlag(DictationRun& run) : run_(run) {
        std::lock_guard lock(run_.transcribing_mu_);
        if (run_.transcribing_runs_++ == 0)
            run_.ctx_.tray.set_transcribing(true);
    }
    ~TranscribingFlag() {
        std::lock_guard lock(run_.transcribing_mu_);
        if (--run_.transcribing_runs_ == 0)
            run_.ctx_.tray.set_transcribing(false);
    }
    TranscribingFlag(const TranscribingFlag&) = delete;
    TranscribingFlag& operator=(const TranscribingFlag&) = delete;

private:
    DictationRun& run_;
};

TranscriptionResult DictationRun::local_failure(const std::string& reason) {
    TranscriptionResult r;
    r.language = "en";
    r.engine = "local";
    r.error = reason;
    return r;
}

TranscriptionResult DictationRun::_transcribe(const std::string& wav, double duration) {
    const Config& config = ctx_.config;
    const bool cleanup = config.get_bool("templates_enabled", true);
    const std::string prompt = cleanup ? ctx_.templates.get_active_template(config) : "";
    if (!cleanup) {
        log()->info("Cleanup OFF");
    } else if (prompt.empty()) {
        log()->info("Cleanup ON");
    } else {
        log()->info("Cleanup ON (prompt: {} chars)", text::utf8_length(prompt));
    }

    std::string audio;
    std::string format = "ogg";
    try {
        audio = ctx_.compressor.wav_bytes_to_ogg_opus(wav);
        log()->info("Compressed WAV {} B -> OGG/Opus {} B ({:.1f}x)", wav.size(), audio.size(),
                    static_cast<double>(wav.size()) /
                        static_cast<double>(std::max<size_t>(audio.size(), 1)));
    } catch (const std::exception& e) {
        log()->warn("Opus compression failed, sending raw WAV: {}", e.what());
        audio = wav;
        format = "wav";
    }

    if (config.get_string("mode") == "local") {
        bool present = false;
        std::filesystem::path dir;
        bool checked = false;
        try {
            dir = ctx_.models.get_models_dir();
            present = ctx_.models.is_whisper_present(dir, LOCAL_WHISPER_SIZE) &&
                      ctx_.models.is_gliner_present(dir);
            checked = true;
        } catch (const std::exception& e) {
            log()->warn("Local-mode model presence check failed ({}) — using cloud", e.what());
        }
        if (checked && !present) {
            ctx_.downloads._kickoff_local_models_download(dir);
            log()->info(
                "Local models not present — using cloud for this dictation while download runs");
        } else if (checked) {
            try {
                return ctx_.local._run_local_pipeline(audio, config, duration, format, prompt);
            } catch (const std::exception& e) {
                const std::string reason = e.what();
                log()->error(
                    "Local pipeline failed ({}) — dictation cancelled, names NOT sent to cloud",
                    reason);
                try {
                    if (ctx_.os == OsKind::MacOS) {
                        ctx_.shell.notify(
                            "Quillet", "Local pipeline failed",
                            reason + ". Dictation cancelled — names not sent to cloud.");
                    } else {
                        ctx_.shell.notify("Quillet", "",
                                          "Local pipeline failed: " + reason +
                                              ". Dictation cancelled — names not sent to cloud.");
                    }
                } catch (const std::exception& ne) {
                    log()->debug("notification failed: {}", ne.what());
                }
                return local_failure(reason);
            }
        }
    }
    return ctx_.cloud.transcribe(audio, config, prompt, cleanup, format, duration);
}

void DictationRun::_stop_and_transcribe() {
    const Config& config = ctx_.config;
    const bool sound = config.get_bool("sound_on", true);
    std::string wav;
    double duration = 0;
    try {
        std::tie(wav, duration) = ctx_.recorder.stop_recording(
            recording_sample_rate(config), config.get_number("min_duration", 0.4));
    } catch (const std::exception& e) {
        log()->error("stop_recording failed: {}", e.what());
        ctx_.status.show(fmt::format("  ERROR: recording failed: {}", e.what()));
        ctx_.cues.play("error", sound);
        return;
    }
    if (wav.empty()) {
        ctx_.status.show("  (too short, ignored)");
        return;
    }
    DeliveryOrder::Turn turn = order_.take();
    ctx_.status.progress(fmt::format("  Transcribing ({:.1f}s audio)...", duration));
    TranscribingFlag flag(*this);
    try {
        TranscriptionResult result = _transcribe(wav, duration);
        std::string text = result.text;
        if (text.empty()) {
            log()->info("Transcription result: (empty)");
        } else {
            log()->info("Transcription result: \"{}\"", text::utf8_prefix(text, 200));
        }
        switch (turn.wait_for_earlier()) {
        case DeliveryOrder::Turn::Wait::InOrder:
            break;
        case DeliveryOrder::Turn::Wait::PassedEarlier:
            log()->warn("An earlier dictation is still being transcribed — delivering this one "
                        "first");
            break;
        case DeliveryOrder::Turn::Wait::Overtaken:
            log()->warn("A later dictation was delivered first; delivering this one now");
            break;
        }
        if (config.get_bool("history_enabled", true))
            record_history(result);
        if (result.cleanup_error == "rate_limited") {
            try {
                ctx_.tray.notify_rate_limited();
            } catch (const std::exception& e) {
                log()->debug("rate-limit notice failed: {}", e.what());
            }
        }
        const bool rdp_focused = ctx_.remote.is_remote_desktop_focused();
        if (!text.empty()) {
            deliver(result, text + " ", rdp_focused);
        } else {
            log()->info("No speech detected — nothing to paste");
            ctx_.status.show("  (no speech detected)");
        }
    } catch (const std::exception& e) {
        ctx_.cues.play("error", sound);
        report_failure(e);
    }
}

void DictationRun::record_history(const TranscriptionResult& result) {
    try {
        if (ctx_.history.add_entry(result.raw)) {
            log()->info("History: recorded {}-word raw dictation", count_words(result.raw));
            try {
                ctx_.tray.request_menu_refresh();
            } catch (const std::exception& e) {
                log()->warn("Tray menu refresh failed (non-fatal): {}", e.what());
            }
        }
    } catch (const std::exception& e) {
        log()->warn("History write failed (non-fatal): {}", e.what());
    }
}

void DictationRun::deliver(const TranscriptionResult& result, const std::string& text,
                           bool rdp_focused) {
    const Config& config = ctx_.config;
    const std::string url = config.get_string("remote_url");
    const int words = count_words(text);
    if (!url.empty() && rdp_focused) {
        if (!ctx_.remote.send_remote(text, url, config.get_string("receiver_api_key"))) {
            // The receiver is down: the text still reaches the user, and the clipboard keeps
            // it so it can be pasted again inside the remote session.
            log()->warn("Remote receiver unreachable — pasting locally");
            ctx_.paster.paste(text, false);
        }
    } else if (ctx_.os == OsKind::MacOS && ctx_.permissions != nullptr) {
        const Permissions p = ctx_.permissions->get_macos_permissions();
        if (!p.accessibility || !p.input_monitoring) {
            log()->error("Paste blocked by missing permissions: ax={} im={}", p.accessibility,
                         p.input_monitoring);
            std::vector<std::string> missing;
            if (!p.accessibility)
                missing.emplace_back("Accessibility");
            if (!p.input_monitoring)
                missing.emplace_back("Input Monitoring");
            try {
                ctx_.shell.notify("Paste blocked — permission missing",
                                  "Missing: " + text::join(missing, ", "),
                                  "Click the ⚠ warning in the Quillet menu to fix. Your "
                                  "transcription has been copied to the clipboard — paste it "
                                  "manually with Cmd+V.");
            } catch (const std::exception&) {
            }
            try {
                ctx_.shell.set_clipboard_text(text);
            } catch (const std::exception&) {
            }
        } else {
            ctx_.paster.paste(text, !rdp_focused);
            log()->info("Pasted {} words to focused app", words);
        }
    } else {
        ctx_.paster.paste(text, !rdp_focused);
        log()->info("Pasted {} words to focused app", words);
    }
    if (result.translated_to) {
        ctx_.status.show(fmt::format("  >> {}  [{} → {}]", text,
                                     result.translated_from.value_or(""), *result.translated_to));
    } else {
        ctx_.status.show(fmt::format("  >> {}", text));
    }
}

void DictationRun::report_failure(const std::exception& e) {
    if (dynamic_cast<const net::ConnectError*>(&e) != nullptr) {
        log()->error("Can't reach Quillet proxy — check your internet connection");
        ctx_.status.show("  ERROR: can't reach server — check your internet");
    } else if (const auto* s = dynamic_cast<const net::HttpStatusError*>(&e)) {
        if (s->status() == 429) {
            log()->warn("Rate limit hit (429)");
            ctx_.status.show("  Rate limit hit — wait a moment and try again");
        } else if (s->status() == 502) {
            log()->error("Proxy couldn't reach Groq (502)");
            ctx_.status.show("  ERROR: speech recognition service unavailable");
        } else {
            log()->error("API error ({}): {}", s->status(), e.what());
            ctx_.status.show(fmt::format("  ERROR: API returned {}", s->status()));
        }
    } else if (dynamic_cast<const CloudAuthError*>(&e) != nullptr ||
               dynamic_cast<const net::ParseError*>(&e) != nullptr) {
        log()->error("{}", e.what());
        ctx_.status.show(fmt::format("  {}", e.what()));
        if (text::to_lower_ascii(e.what()).find("api key") != std::string::npos) {
            Shell& shell = ctx_.shell;
            ctx_.threads.start("no-key-alert", [&shell] { shell.alert_no_api_key(); });
        }
    } else {
        log()->error("Transcription pipeline error: {}", e.what());
        ctx_.status.show(fmt::format("  ERROR: {}", e.what()));
    }
}

}  // namespace quillet::dictation
