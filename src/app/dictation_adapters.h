#pragma once
// Adapters that connect the dictation core's narrow ports to the program's modules that
// live outside the core's own record adapters: the transcription-service client, the remote
// receiver and remote-desktop rules, the clipboard paste, the desktop shell, the model
// folders, the local recogniser, redaction and the providers.
//
// Threading: each adapter is as thread-safe as the module it wraps (all of them are safe
// for concurrent calls). Ownership: start-up owns the adapters and the modules; all live
// until the process ends.
#include <memory>

#include "core/delivery/paste.h"
#include "core/delivery/remote.h"
#include "core/dictation/ports.h"
#include "core/dictation/watchdog.h"
#include "core/shell/desktop_shell.h"
#include "core/speech/stt_groq.h"
#include "core/speech/stt_local.h"
#include "core/text/llm_providers.h"
#include "core/text/redact.h"
#include "core/util/clock.h"
#include "platform/key_capture.h"

namespace quillet::app {

// quillet::TranscriptionResult (a JSON record) -> the dictation core's record.
dictation::TranscriptionResult to_dictation_result(const TranscriptionResult& r);

class Cloud final : public dictation::CloudTranscriber {
public:
    explicit Cloud(SttGroq& client) : client_(client) {}
    dictation::TranscriptionResult transcribe(const std::string& audio, const Config& config,
                                              const std::string& prompt, bool cleanup,
                                              std::string_view format, double duration) override;

private:
    SttGroq& client_;
};

// Remote-desktop detection through a function (the platform's rules) and the HTTP sender.
class Remote final : public dictation::RemoteDelivery {
public:
    Remote(std::function<bool()> detect, RemoteSender& sender)
        : detect_(std::move(detect)), sender_(sender) {}
    bool is_remote_desktop_focused() override;
    bool send_remote(const std::string& text, const std::string& url,
                     const std::string& api_key) override;

private:
    std::function<bool()> detect_;
    RemoteSender& sender_;
};

// The Linux paste: clipboard and PRIMARY selection through Qt, keys through XTest, the chord
// chosen for the focused window.
class LinuxPaster final : public dictation::Paster {
public:
    LinuxPaster(FullClipboard& clipboard, FullClipboard& selection, ChordSender& keys,
                std::function<PasteChord()> chord_for_focus, Clock& clock)
        : clipboard_(clipboard), selection_(selection), keys_(keys),
          chord_for_focus_(std::move(chord_for_focus)), clock_(clock) {}
    void paste(const std::string& text, bool restore_clipboard) override;

private:
    FullClipboard& clipboard_;
    FullClipboard& selection_;
    ChordSender& keys_;
    std::function<PasteChord()> chord_for_focus_;
    Clock& clock_;
};

// The Windows paste: the fixed-wait sequence with Ctrl+V.
class WindowsPaster final : public dictation::Paster {
public:
    WindowsPaster(Clipboard& clipboard, ChordSender& keys, Clock& clock)
        : clipboard_(clipboard), keys_(keys), clock_(clock) {}
    void paste(const std::string& text, bool restore_clipboard) override {
        paste::wait_for_safe_chord(keys_, clipboard_, text);
        paste::paste_windows(text, restore_clipboard, clipboard_, keys_, clock_);
    }

private:
    Clipboard& clipboard_;
    ChordSender& keys_;
    Clock& clock_;
};

// The macOS paste (Cmd+V with its waits and the once-only paste-blocked warning).
class MacPasterPort final : public dictation::Paster {
public:
    explicit MacPasterPort(paste::MacPaster& paster) : paster_(paster) {}
    void paste(const std::string& text, bool restore_clipboard) override {
        paster_.paste(text, restore_clipboard);
    }

private:
    paste::MacPaster& paster_;
};

// The two macOS grants, as the dictation run asks for them before each paste.
class MacPermissionCheck final : public dictation::PermissionCheck {
public:
    explicit MacPermissionCheck(MacPermissions& permissions) : permissions_(permissions) {}
    dictation::Permissions get_macos_permissions() override {
        return {permissions_.accessibility(), permissions_.input_monitoring()};
    }

private:
    MacPermissions& permissions_;
};

// The watchdog's probe over a platform key-state member; a state that cannot be read is an
// error (the watchdog logs it and keeps the recording).
class KeyStateProbe final : public dictation::KeyboardProbe {
public:
    explicit KeyStateProbe(KeyboardState& state) : state_(state) {}
    bool is_key_down(unsigned code) override {
        bool known = false;
        bool down = state_.is_down(code, &known);
        if (!known)
            throw Error("the keyboard's state cannot be read");
        return down;
    }

private:
    KeyboardState& state_;
};

class ShellPort final : public dictation::Shell {
public:
    ShellPort(DesktopShell& shell, Clipboard& clipboard) : shell_(shell), clipboard_(clipboard) {}
    void notify(const std::string& title, const std::string& subtitle,
                const std::string& message) override;
    void set_clipboard_text(const std::string& text) override;
    void alert_no_api_key() override;

private:
    DesktopShell& shell_;
    Clipboard& clipboard_;
};

// The models folder; presence by the documented layout. There is no model downloader in
// this build yet, so ensure_all() fails with a message that says what to do instead.
class Models final : public dictation::ModelStore {
public:
    explicit Models(std::function<std::filesystem::path()> models_dir)
        : models_dir_(std::move(models_dir)) {}
    std::filesystem::path get_models_dir() override { return models_dir_(); }
    bool is_whisper_present(const std::filesystem::path& dir, const std::string& size) override;
    bool is_gliner_present(const std::filesystem::path& dir) override;
    void ensure_all(const std::filesystem::path& dir, const std::string& whisper_size) override;

private:
    std::function<std::filesystem::path()> models_dir_;
};

class LocalRecognizerPort final : public dictation::LocalRecognizer {
public:
    explicit LocalRecognizerPort(SttLocal& stt) : stt_(stt) {}
    dictation::TranscriptionResult transcribe(const std::string& audio, const Config& config,
                                              double duration, std::string_view format) override;

private:
    SttLocal& stt_;
};

class RedactorPort final : public dictation::Redactor {
public:
    explicit RedactorPort(quillet::Redactor& redactor) : redactor_(redactor) {}
    bool gliner_load_failed() override;
    std::string gliner_load_error_detail() override;
    std::pair<std::string, dictation::EntityMap> redact(
        const std::string& text, const std::vector<std::string>& labels,
        const std::filesystem::path& models_dir) override;
    std::pair<std::string, int> reconstitute(const std::string& text,
                                             const dictation::EntityMap& entities) override;

private:
    quillet::Redactor& redactor_;
};

class Providers final : public dictation::LlmProviders {
public:
    explicit Providers(quillet::LlmProviders& providers) : providers_(providers) {}
    std::pair<std::string, dictation::ProviderConfig> get_active_provider_config(
        const Config& config) override;
    std::string clean_text(const std::string& text, const std::string& provider,
                           const dictation::ProviderConfig& config,
                           const std::string& system_prompt, double timeout_seconds) override;

private:
    quillet::LlmProviders& providers_;
};

}  // namespace quillet::app
