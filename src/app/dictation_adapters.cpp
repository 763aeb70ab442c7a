#include "app/dictation_adapters.h"

#include "app/pending_local_models.h"
#include "core/lifecycle/alerts.h"
#include "core/util/logging.h"

namespace quillet::app {

dictation::TranscriptionResult to_dictation_result(const TranscriptionResult& r) {
    dictation::TranscriptionResult out;
    out.text = r.text();
    out.raw = r.raw();
    if (r.has("language")) out.language = r.language();
    out.latency_ms = r.latency_ms();
    out.word_count = static_cast<int>(r.word_count());
    out.translated_to = r.translated_to();
    out.translated_from = r.translated_from();
    out.cleanup_applied = r.cleanup_applied();
    out.cleanup_error = r.cleanup_error();
    out.engine = r.engine();
    if (r.has("redaction_count")) out.redaction_count = static_cast<int>(r.int_or("redaction_count"));
    if (r.has("redaction_replaced")) {
        out.redaction_replaced = static_cast<int>(r.int_or("redaction_replaced"));
    }
    out.provider = r.optional_string("provider");
    out.error = r.optional_string("error");
    return out;
}

dictation::TranscriptionResult Cloud::transcribe(const std::string& audio, const Config& config,
                                                 const std::string& prompt, bool cleanup,
                                                 std::string_view format, double duration) {
    try {
        return to_dictation_result(client_.transcribe(audio, config, prompt, cleanup, format, duration));
    } catch (const AuthenticationError& e) {
        // The dictation core tells the user about refused credentials by this kind.
        throw dictation::CloudAuthError(e.what());
    }
}

bool Remote::is_remote_desktop_focused() {
    try {
        return detect_ && detect_();
    } catch (...) {
        return false;
    }
}

bool Remote::send_remote(const std::string& text, const std::string& url,
                         const std::string& api_key) {
    return sender_.send_remote(text, url, api_key);
}

void LinuxPaster::paste(const std::string& text, bool restore_clipboard) {
    paste::wait_for_safe_chord(keys_, clipboard_, text);
    paste::paste_linux(text, restore_clipboard, chord_for_focus_, clipboard_, selection_, keys_,
                       clock_);
}

void ShellPort::notify(const std::string& title, const std::string& subtitle,
                       const std::string& message) {
    shell_.notify(title, subtitle, message);
}

void ShellPort::set_clipboard_text(const std::string& text) { clipboard_.set_text(text); }

void ShellPort::alert_no_api_key() { lifecycle::alert_no_api_key(shell_); }

bool Models::is_whisper_present(const std::filesystem::path& dir, const std::string& size) {
    return PendingLocalModels().is_whisper_present(dir, size);
}

bool Models::is_gliner_present(const std::filesystem::path& dir) {
    return PendingLocalModels().is_gliner_present(dir);
}

void Models::ensure_all(const std::filesystem::path& dir, const std::string& whisper_size) {
    throw Error("Automatic model download is not available in this version. Put the Whisper " +
                whisper_size + " files in " + (dir / "whisper" / whisper_size).string() +
                " and the redaction model in " + (dir / "gliner").string() + ".");
}

dictation::TranscriptionResult LocalRecognizerPort::transcribe(const std::string& audio,
                                                               const Config& config,
                                                               double duration,
                                                               std::string_view format) {
    return to_dictation_result(stt_.transcribe(audio, config, duration, std::string(format)));
}

bool RedactorPort::gliner_load_failed() { return redactor_.gliner_load_failed(); }

std::string RedactorPort::gliner_load_error_detail() {
    return redactor_.gliner_load_error_detail();
}

std::pair<std::string, dictation::EntityMap> RedactorPort::redact(
    const std::string& text, const std::vector<std::string>& labels,
    const std::filesystem::path& models_dir) {
    return redactor_.redact(text, labels, models_dir / "gliner");
}

std::pair<std::string, int> RedactorPort::reconstitute(const std::string& text,
                                                       const dictation::EntityMap& entities) {
    auto [out, count] = quillet::reconstitute(text, entities);
    return {out, static_cast<int>(count)};
}

std::pair<std::string, dictation::ProviderConfig> Providers::get_active_provider_config(
    const Config& config) {
    auto [name, cfg] = quillet::get_active_provider_config(config);
    return {name, dictation::ProviderConfig{cfg.key, cfg.model, cfg.url}};
}

std::string Providers::clean_text(const std::string& text, const std::string& provider,
                                  const dictation::ProviderConfig& config,
                                  const std::string& system_prompt, double timeout_seconds) {
    try {
        return providers_.clean_text(text, provider, ProviderConfig{config.key, config.model, config.url},
                                     system_prompt, timeout_seconds);
    } catch (const quillet::ProviderError& e) {
        throw dictation::ProviderError(e.what());
    }
}

}  // namespace quillet::app
