#include "core/speech/stt_local.h"

#include <sstream>
#include <thread>

#include "core/util/logging.h"
#include "core/util/text.h"
#include "platform/system_calls.h"

namespace quillet {
namespace {

logging::Logger log() {
    return logging::get("stt_local");
}

long long count_words(const std::string& text) {
    std::istringstream in(text);
    long long n = 0;
    std::string w;
    while (in >> w)
        ++n;
    return n;
}

}  // namespace

std::filesystem::path _ensure_model(const std::filesystem::path& models_dir,
                                    const std::string& model_size) {
    std::filesystem::path dir = models_dir / "whisper" / model_size;
    std::error_code ec;
    if (!std::filesystem::exists(dir / "model.bin", ec)) {
        throw ModelNotDownloadedError(
            "Whisper " + model_size +
            " not yet downloaded. The app will download it in the background; cloud-mode "
            "fallback is in effect for now.");
    }
    return dir;
}

ThreadStarter detached_thread_starter() {
    return [](const std::string& name, std::function<void()> body) {
        std::thread([name, body = std::move(body)] {
            system_calls::name_this_thread(name);
            body();
        }).detach();
    };
}

SttLocal::SttLocal(SttBackendFactories factories, Clock& clock, ThreadStarter start_thread)
    : factories_(std::move(factories)), clock_(clock), start_thread_(std::move(start_thread)) {}

SttBackend* SttLocal::_resolve_backend() {
    std::call_once(resolved_, [this] {
        if (factories_.apple_silicon_host) {
            try {
                if (!factories_.apple_silicon)
                    throw Error("not built into this program");
                backend_ = factories_.apple_silicon();
                return;
            } catch (const std::exception& e) {
                log()->warn(
                    "Apple-silicon Whisper runtime unavailable ({}); using the CTranslate2 "
                    "runtime instead",
                    e.what());
            }
        }
        try {
            if (!factories_.ctranslate2)
                throw Error("not built into this program");
            backend_ = factories_.ctranslate2();
        } catch (const std::exception& e) {
            log()->error("CTranslate2 Whisper runtime unavailable ({})", e.what());
            backend_.reset();
        }
    });
    return backend_.get();
}

TranscriptionResult SttLocal::transcribe(std::string_view audio_bytes, const Config& config,
                                         double /*audio_duration*/,
                                         const std::string& audio_format) {
    SttBackend* backend = _resolve_backend();
    if (!backend)
        throw SttUnavailableError(STT_UNSUPPORTED_MESSAGE);
    Json stt = config.get("stt");
    auto stt_string = [&](const char* key, const char* fallback) {
        if (stt.is_object() && stt.contains(key) && stt[key].is_string()) {
            return stt[key].get<std::string>();
        }
        return std::string(fallback);
    };
    const std::string size = stt_string("model_size", "medium.en");
    const std::string compute = stt_string("compute", "auto");
    const std::string language = config.get_string("language", "en");

    const double start = clock_.monotonic();
    BackendTranscript out =
        backend->transcribe_bytes(audio_bytes, size, compute, language, audio_format);
    const long long latency = static_cast<long long>((clock_.monotonic() - start) * 1000.0);

    const std::string text = text::trim(out.text);
    const std::string lang =
        out.language.empty() ? (language.empty() ? "en" : language) : out.language;
    const long long words = count_words(text);
    TranscriptionResult r;
    r.set("text", text);
    r.set("raw", text);
    r.set("language", lang);
    r.set("latency_ms", latency);
    r.set("word_count", words);
    r.set("engine", "local");
    log()->info("Local STT: {} bytes \xE2\x86\x92 {} words ({}ms, {}, lang={})", audio_bytes.size(),
                words, latency, backend->runtime_name(), lang);
    return r;
}

void SttLocal::warm_up(const Config& config) {
    Json stt = config.get("stt");
    std::string size = "medium.en", compute = "auto";
    if (stt.is_object()) {
        if (stt.contains("model_size") && stt["model_size"].is_string())
            size = stt["model_size"];
        if (stt.contains("compute") && stt["compute"].is_string())
            compute = stt["compute"];
    }
    start_thread_(WARMUP_THREAD_NAME, [this, size, compute] {
        try {
            SttBackend* backend = _resolve_backend();
            if (!backend)
                throw SttUnavailableError(STT_UNSUPPORTED_MESSAGE);
            backend->warm_up(size, compute);
        } catch (const std::exception& e) {
            log()->warn("Local STT warm-up failed ({})", e.what());
        }
    });
}

}  // namespace quillet
