#include "core/dictation/local_pipeline.h"

#include <sstream>

#include "core/util/logging.h"
#include "core/util/text.h"

namespace quillet::dictation {
namespace {

logging::Logger log() {
    return logging::get("app");
}

constexpr double PROVIDER_TIMEOUT = 30.0;

Error refusal(const std::string& detail) {
    return Error("PII redaction model failed to load: " + detail +
                 ". Refusing to send transcript to cloud.");
}

}  // namespace

int count_words(std::string_view text) {
    std::istringstream in{std::string(text)};
    int n = 0;
    std::string word;
    while (in >> word)
        ++n;
    return n;
}

LocalStageResult LocalPipeline::_run_local_pipeline_split_stt(const std::string& audio,
                                                              const Config& config, double duration,
                                                              std::string_view format) {
    TranscriptionResult recognised = recognizer_.transcribe(audio, config, duration, format);
    LocalStageResult stage;
    stage.language = recognised.language.empty() ? "en" : recognised.language;
    stage.latency_ms = recognised.latency_ms;
    stage.raw = recognised.text;
    stage.redacted = recognised.text;
    if (text::trim(recognised.text).empty()) {
        stage._empty = true;
        stage.recognised = std::move(recognised);
        stage.recognised.engine = "local";
        return stage;
    }
    if (redactor_.gliner_load_failed())
        throw refusal(redactor_.gliner_load_error_detail());

    Json redaction = config.get("redaction");
    if (!redaction.is_object())
        redaction = Json::object();
    const bool enabled = !(redaction.contains("enabled") && redaction["enabled"].is_boolean() &&
                           !redaction["enabled"].get<bool>());
    if (enabled) {
        std::vector<std::string> labels;
        if (redaction.contains("labels") && redaction["labels"].is_array()) {
            for (const auto& l : redaction["labels"]) {
                if (l.is_string())
                    labels.push_back(l.get<std::string>());
            }
        }
        try {
            auto [redacted, entities] =
                redactor_.redact(stage.raw, labels, models_.get_models_dir());
            if (redactor_.gliner_load_failed())
                throw refusal(redactor_.gliner_load_error_detail());
            stage.redacted = std::move(redacted);
            stage.entity_map = std::move(entities);
        } catch (...) {
            // A redactor that could not load must never be mistaken for "nothing to hide".
            if (redactor_.gliner_load_failed())
                throw refusal(redactor_.gliner_load_error_detail());
            throw;
        }
    }
    std::tie(stage.provider, stage.prov_cfg) = providers_.get_active_provider_config(config);
    stage.recognised = std::move(recognised);
    return stage;
}

TranscriptionResult LocalPipeline::_run_local_pipeline_split_clean(
    const LocalStageResult& stage, const Config&, const std::string& template_prompt) {
    if (stage._empty)
        return stage.recognised;
    std::string cleaned;
    try {
        cleaned = providers_.clean_text(stage.redacted, stage.provider, stage.prov_cfg,
                                        template_prompt, PROVIDER_TIMEOUT);
    } catch (const ProviderError& e) {
        log()->warn("BYOK provider [{}] failed: {} — pasting redacted raw text", stage.provider,
                    e.what());
        cleaned = stage.redacted;
    }
    auto [final_text, replaced] = redactor_.reconstitute(cleaned, stage.entity_map);
    if (!stage.entity_map.empty() && replaced == 0) {
        log()->warn(
            "LLM stripped all redaction tags — pasted text may be missing names. entity_map had "
            "{} items.",
            stage.entity_map.size());
    }
    try {
        audit_.add_entry(stage.raw, stage.redacted, stage.entity_map, stage.provider,
                         stage.prov_cfg.model);
    } catch (const std::exception& e) {
        log()->warn("audit write failed: {} — dictation continuing", e.what());
    }
    TranscriptionResult result;
    result.text = final_text;
    result.raw = stage.raw;
    result.language = stage.language;
    result.latency_ms = stage.latency_ms;
    result.word_count = count_words(final_text);
    result.engine = "local";
    result.redaction_count = static_cast<int>(stage.entity_map.size());
    result.redaction_replaced = replaced;
    result.provider = stage.provider;
    return result;
}

TranscriptionResult LocalPipeline::_run_local_pipeline(const std::string& audio,
                                                       const Config& config, double duration,
                                                       std::string_view format,
                                                       const std::string& template_prompt) {
    LocalStageResult stage = _run_local_pipeline_split_stt(audio, config, duration, format);
    return _run_local_pipeline_split_clean(stage, config, template_prompt);
}

void LocalModelDownloads::_kickoff_local_models_download(const std::filesystem::path& models_dir) {
    {
        std::lock_guard lock(mu_);
        if (started_)
            return;
        started_ = true;
    }
    threads_.start("local-models-dl", [this, models_dir] { download(models_dir); });
}

bool LocalModelDownloads::download_started() const {
    std::lock_guard lock(mu_);
    return started_;
}

void LocalModelDownloads::download(const std::filesystem::path& models_dir) {
    post("Downloading local models",
         "Whisper + GLiNER (~2.3 GB). Cloud mode keeps working in the meantime.");
    try {
        models_.ensure_all(models_dir, LOCAL_WHISPER_SIZE);
    } catch (const std::exception& e) {
        log()->error("Model download failed: {}", e.what());
        post("Local model download failed",
             std::string(e.what()) + ". You can retry from the menu bar.");
        std::lock_guard lock(mu_);
        started_ = false;
        return;
    }
    post("Local models ready", "Local mode is active from your next dictation.");
}

void LocalModelDownloads::post(const std::string& heading, const std::string& text) {
    if (os_ != OsKind::Windows) {
        try {
            shell_.notify("Quillet", heading, text);
            return;
        } catch (const std::exception&) {
            // Falls through to the log line.
        }
    }
    log()->info("[{}] {}", heading, text);
}

}  // namespace quillet::dictation
