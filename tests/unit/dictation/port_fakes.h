#pragma once
// Fakes for the ports of the dictation run and the local pipeline. Every fake records what
// it was given, so tests can prove what reached the cloud or a provider and what did not.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/dictation/ports.h"

namespace quillet::testing {

using namespace quillet::dictation;

class FakeCompressor : public AudioCompressor {
  public:
    std::string wav_bytes_to_ogg_opus(const std::string& wav) override {
        if (fail)
            throw Error("encoder rejected the header");
        return std::string(wav.size() / 8, 'o');
    }
    bool fail = false;
};

class FakeTemplates : public TemplateSource {
  public:
    std::string get_active_template(const Config&) override { return prompt; }
    std::string prompt = "Tidy this up";
};

struct CloudCall {
    std::string audio, prompt, format;
    bool cleanup;
    double duration;
};

class FakeCloud : public CloudTranscriber {
  public:
    TranscriptionResult transcribe(const std::string& audio, const Config&,
                                   const std::string& prompt, bool cleanup, std::string_view format,
                                   double duration) override {
        std::size_t call = 0;
        {
            std::lock_guard lock(mu);
            call = calls.size();
            calls.push_back({audio, prompt, std::string(format), cleanup, duration});
        }
        if (failure)
            std::rethrow_exception(failure);
        return answer ? answer(call) : result;
    }
    std::size_t call_count() {
        std::lock_guard lock(mu);
        return calls.size();
    }
    // When set, answers the n-th call (from 0) instead of `result`, on the caller's thread.
    std::function<TranscriptionResult(std::size_t)> answer;
    std::mutex mu;
    std::vector<CloudCall> calls;
    TranscriptionResult result = [] {
        TranscriptionResult r;
        r.text = "hello world";
        r.raw = "hello world um";
        return r;
    }();
    std::exception_ptr failure;
};

class FakeHistory : public HistoryStore {
  public:
    bool add_entry(const std::string& raw) override {
        if (fail)
            throw Error("history.json is read-only");
        entries.push_back(raw);
        return !filtered;
    }
    std::vector<std::string> entries;
    bool filtered = false;
    bool fail = false;
};

class FakeRemote : public RemoteDelivery {
  public:
    bool is_remote_desktop_focused() override {
        ++focus_queries;
        return focused;
    }
    bool send_remote(const std::string& text, const std::string& url,
                     const std::string& key) override {
        sent.push_back({text, url, key});
        return receiver_up;
    }
    bool focused = false;
    bool receiver_up = true;
    int focus_queries = 0;
    std::vector<std::vector<std::string>> sent;
};

class FakePaster : public Paster {
  public:
    void paste(const std::string& text, bool restore) override {
        if (fail)
            throw Error("XTest extension missing");
        pastes.emplace_back(text, restore);
    }
    std::vector<std::pair<std::string, bool>> pastes;
    bool fail = false;
};

class FakePermissions : public PermissionCheck {
  public:
    Permissions get_macos_permissions() override { return granted; }
    Permissions granted;
};

class FakeShell : public Shell {
  public:
    void notify(const std::string& title, const std::string& subtitle,
                const std::string& message) override {
        std::lock_guard lock(mu);
        if (fail)
            throw Error("notification centre unavailable");
        notifications.push_back({title, subtitle, message});
    }
    void set_clipboard_text(const std::string& text) override { clipboard = text; }
    void alert_no_api_key() override { ++no_key_alerts; }
    std::vector<std::vector<std::string>> notes() {
        std::lock_guard lock(mu);
        return notifications;
    }
    std::mutex mu;
    std::vector<std::vector<std::string>> notifications;
    std::string clipboard;
    std::atomic<int> no_key_alerts{0};
    bool fail = false;
};

class FakeModels : public ModelStore {
  public:
    std::filesystem::path get_models_dir() override { return "/models"; }
    bool is_whisper_present(const std::filesystem::path&, const std::string& size) override {
        if (presence_fails)
            throw Error("models folder unreadable");
        asked_size = size;
        return whisper;
    }
    bool is_gliner_present(const std::filesystem::path&) override { return gliner; }
    void ensure_all(const std::filesystem::path&, const std::string& size) override {
        ++downloads;
        downloaded_size = size;
        while (hold.load())
            std::this_thread::yield();
        if (!download_error.empty())
            throw Error(download_error);
    }
    bool whisper = true;
    bool gliner = true;
    bool presence_fails = false;
    std::string asked_size, downloaded_size;
    std::atomic<int> downloads{0};
    std::atomic<bool> hold{false};  // keeps a download running until released
    std::string download_error;
};

class FakeLocalRecognizer : public LocalRecognizer {
  public:
    TranscriptionResult transcribe(const std::string& audio, const Config&, double,
                                   std::string_view format) override {
        heard = audio;
        heard_format = std::string(format);
        if (!error.empty())
            throw Error(error);
        TranscriptionResult r;
        r.text = text;
        r.language = language;
        r.latency_ms = 850;
        r.engine = "local";
        r.word_count = 0;
        return r;
    }
    std::string text = "Alice Smith called 0412 345 678 about her crown";
    std::string language = "en";
    std::string error;
    std::string heard, heard_format;
};

// Replaces the names it knows by numbered placeholders, like the real redactor.
class FakeRedactor : public Redactor {
  public:
    bool gliner_load_failed() override { return load_failed; }
    std::string gliner_load_error_detail() override { return "model file truncated"; }
    std::pair<std::string, EntityMap> redact(const std::string& text,
                                             const std::vector<std::string>& labels,
                                             const std::filesystem::path&) override {
        ++redactions;
        seen_labels = labels;
        if (fail_on_first_load) {
            load_failed = true;
            return {text, {}};  // a failed model must not pass as "nothing found"
        }
        std::string out = text;
        EntityMap map;
        for (const auto& [original, placeholder] : known) {
            auto pos = out.find(original);
            if (pos == std::string::npos)
                continue;
            out.replace(pos, original.size(), placeholder);
            map.emplace_back(placeholder, original);
        }
        return {out, map};
    }
    std::pair<std::string, int> reconstitute(const std::string& text,
                                             const EntityMap& entities) override {
        if (!reconstitute_error.empty())
            throw std::runtime_error(reconstitute_error);
        std::string out = text;
        int n = 0;
        for (const auto& [placeholder, original] : entities) {
            auto pos = out.find(placeholder);
            if (pos == std::string::npos)
                continue;
            out.replace(pos, placeholder.size(), original);
            ++n;
        }
        return {out, n};
    }
    std::vector<std::pair<std::string, std::string>> known = {{"Alice Smith", "[PERSON_1]"},
                                                              {"0412 345 678", "[PHONE_1]"}};
    bool load_failed = false;
    bool fail_on_first_load = false;
    int redactions = 0;
    std::vector<std::string> seen_labels;
    std::string reconstitute_error;
};

// Remembers every byte a provider was handed.
class RecordingProvider : public LlmProviders {
  public:
    std::pair<std::string, ProviderConfig> get_active_provider_config(const Config&) override {
        return {"openai", ProviderConfig{"sk-test", "gpt-4o-mini", ""}};
    }
    std::string clean_text(const std::string& text, const std::string& provider,
                           const ProviderConfig&, const std::string& prompt,
                           double timeout) override {
        received.push_back(text);
        prompts.push_back(prompt);
        last_provider = provider;
        last_timeout = timeout;
        if (!error.empty())
            throw ProviderError(error);
        if (strip_tags)
            return "Someone called about a crown.";
        return text + ".";
    }
    std::vector<std::string> received, prompts;
    std::string last_provider;
    double last_timeout = 0;
    std::string error;
    bool strip_tags = false;
};

class FakeAudit : public AuditLog {
  public:
    void add_entry(const std::string& raw, const std::string& redacted, const EntityMap& map,
                   const std::string& provider, const std::string& model) override {
        if (fail)
            throw Error("disk full");
        entries.push_back({raw, redacted, std::to_string(map.size()), provider, model});
    }
    std::vector<std::vector<std::string>> entries;
    bool fail = false;
};

}  // namespace quillet::testing
