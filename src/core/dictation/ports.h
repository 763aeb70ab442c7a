#pragma once
// What the dictation run and the local pipeline need from the rest of the program, as narrow
// interfaces. Each is implemented by an adapter over its module (compression, the cloud
// client, templates, history, audit, redaction, providers, paste, remote delivery, the
// models folder, the local recogniser, the desktop shell); tests drive fakes.
//
// Threading: every port is called from dictation worker threads and, for the local-pipeline
// ports, from companion-server request threads, possibly several at once. Implementations
// must be safe for concurrent calls and must not call back into the dictation core.
// Ownership: ports are owned by start-up and outlive every thread that uses them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/settings/config.h"
#include "core/util/error.h"

namespace quillet::dictation {

// The record every way of turning speech into text returns.
struct TranscriptionResult {
    std::string text;  // what is delivered
    std::string raw;   // the recognised text before cleanup
    std::string language = "en";
    long long latency_ms = 0;
    int word_count = 0;
    std::optional<std::string> translated_to;
    std::optional<std::string> translated_from;
    std::optional<bool> cleanup_applied;
    std::optional<std::string> cleanup_error;
    std::optional<std::string> engine;
    std::optional<int> redaction_count;
    std::optional<int> redaction_replaced;
    std::optional<std::string> provider;
    std::optional<std::string> error;  // set on a cancelled local dictation
};

// Placeholder ("[PERSON_1]") -> the original text, in the order found. One dictation only.
using EntityMap = std::vector<std::pair<std::string, std::string>>;

struct ProviderConfig {
    std::string key;
    std::string model;
    std::string url;
};

// The one failure kind of a language-model provider call.
class ProviderError : public Error {
  public:
    using Error::Error;
};

// The cloud client's failures are the HTTP client's kinds (net::ConnectError,
// net::HttpStatusError, net::ParseError for a reply that is not JSON) plus this one: the
// service refused the credentials. Its message is written for the user.
class CloudAuthError : public Error {
  public:
    using Error::Error;
};

class AudioCompressor {
  public:
    virtual ~AudioCompressor() = default;
    // Ogg/Opus bytes for a PCM WAV; throws quillet::Error when the audio cannot be encoded.
    virtual std::string wav_bytes_to_ogg_opus(const std::string& wav) = 0;
};

class TemplateSource {
  public:
    virtual ~TemplateSource() = default;
    // The active cleanup template's prompt (may be empty).
    virtual std::string get_active_template(const Config& config) = 0;
};

class CloudTranscriber {
  public:
    virtual ~CloudTranscriber() = default;
    // One request to the transcription service. Throws the kinds above, or any
    // quillet::Error (net::TimeoutError included).
    virtual TranscriptionResult transcribe(const std::string& audio, const Config& config,
                                           const std::string& prompt, bool cleanup,
                                           std::string_view format, double duration) = 0;
};

class HistoryStore {
  public:
    virtual ~HistoryStore() = default;
    // Stores one raw dictation; false when the history's filter left it out. Throws on a
    // failed write.
    virtual bool add_entry(const std::string& raw) = 0;
};

class RemoteDelivery {
  public:
    virtual ~RemoteDelivery() = default;
    virtual bool is_remote_desktop_focused() = 0;
    // Sends the text to the receiver on the remote machine; false when it could not.
    virtual bool send_remote(const std::string& text, const std::string& url,
                             const std::string& api_key) = 0;
};

class Paster {
  public:
    virtual ~Paster() = default;
    // Puts the text into the focused application through the clipboard and the paste
    // shortcut; `restore_clipboard` puts the user's clipboard back afterwards.
    virtual void paste(const std::string& text, bool restore_clipboard) = 0;
};

struct Permissions {
    bool accessibility = true;
    bool input_monitoring = true;
};

// macOS only: the two runtime grants that synthetic paste needs.
class PermissionCheck {
  public:
    virtual ~PermissionCheck() = default;
    virtual Permissions get_macos_permissions() = 0;
};

// The desktop shell's user-facing operations. notify() posts without waiting for the user;
// it throws when the notification could not be posted.
class Shell {
  public:
    virtual ~Shell() = default;
    virtual void notify(const std::string& title, const std::string& subtitle,
                        const std::string& message) = 0;
    virtual void set_clipboard_text(const std::string& text) = 0;
    // The "no API key" alert; blocks until dismissed, so it is called on a thread of its own.
    virtual void alert_no_api_key() = 0;
};

class ModelStore {
  public:
    virtual ~ModelStore() = default;
    virtual std::filesystem::path get_models_dir() = 0;
    virtual bool is_whisper_present(const std::filesystem::path& dir, const std::string& size) = 0;
    virtual bool is_gliner_present(const std::filesystem::path& dir) = 0;
    // Downloads whatever is missing; blocks for the whole download; throws on failure.
    virtual void ensure_all(const std::filesystem::path& dir, const std::string& whisper_size) = 0;
};

class LocalRecognizer {
  public:
    virtual ~LocalRecognizer() = default;
    // Recognises the audio on this machine; throws with a message for the user.
    virtual TranscriptionResult transcribe(const std::string& audio, const Config& config,
                                           double duration, std::string_view format) = 0;
};

class Redactor {
  public:
    virtual ~Redactor() = default;
    // True once a load of the redaction model has been attempted and failed.
    virtual bool gliner_load_failed() = 0;
    virtual std::string gliner_load_error_detail() = 0;
    // Loads the model on first use.
    virtual std::pair<std::string, EntityMap> redact(const std::string& text,
                                                     const std::vector<std::string>& labels,
                                                     const std::filesystem::path& models_dir) = 0;
    // The text with placeholders put back, and how many were found and replaced.
    virtual std::pair<std::string, int> reconstitute(const std::string& text,
                                                     const EntityMap& entities) = 0;
};

class LlmProviders {
  public:
    virtual ~LlmProviders() = default;
    virtual std::pair<std::string, ProviderConfig> get_active_provider_config(
        const Config& config) = 0;
    // Cleans the text under the system prompt (empty: the provider's built-in prompt).
    // Throws ProviderError.
    virtual std::string clean_text(const std::string& text, const std::string& provider,
                                   const ProviderConfig& config, const std::string& system_prompt,
                                   double timeout_seconds) = 0;
};

class AuditLog {
  public:
    virtual ~AuditLog() = default;
    virtual void add_entry(const std::string& raw, const std::string& redacted,
                           const EntityMap& entities, const std::string& provider,
                           const std::string& model) = 0;
};

}  // namespace quillet::dictation
