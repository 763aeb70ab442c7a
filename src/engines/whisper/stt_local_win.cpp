/*
 * Transcribes recordings held in memory by writing them to a temporary file and passing that to a
 * loaded Whisper model. Models are loaded on first use and cached by size, device and compute
 * type; concurrent requests for the same key share one load through a future. The mutex guards
 * only the cache map and is held neither while loading nor while transcribing.
 */
#include "engines/whisper/stt_local_win.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/util/logging.h"
#include "core/util/text.h"
#include "engines/whisper/whisper_engine.h"

namespace quillet::whisper {
namespace {

logging::Logger log() {
    return logging::get("stt_local");
}

// Adapts a WhisperEngine to the LoadedWhisper interface. It owns the engine, so the engine lives
// as long as the cache or a running call holds the shared pointer.
class EngineModel : public LoadedWhisper {
  public:
    explicit EngineModel(std::unique_ptr<WhisperEngine> engine) : engine_(std::move(engine)) {}
    BackendTranscript transcribe_file(const std::filesystem::path& audio,
                                      const std::optional<std::string>& language) override {
        Transcript t = engine_->transcribe_file(audio, language);
        return {t.text, t.language};
    }

  private:
    std::unique_ptr<WhisperEngine> engine_;
};

}  // namespace

// Builds the loader that model_for() calls on a cache miss. The compute type is ignored, and a
// device of "cuda" is refused before any loading starts.
WhisperLoader engine_loader() {
    return [](const std::filesystem::path& dir, const std::string& device,
              const std::string& /*compute_type*/) -> std::shared_ptr<LoadedWhisper> {
        if (device == "cuda") {
            throw Error(
                "Whisper cannot run on CUDA: this build of Quillet has no CUDA support. Set "
                "stt.compute to \"cpu\" or \"auto\" to run on the processor.");
        }
        return std::make_shared<EngineModel>(WhisperEngine::load(dir));
    };
}

// Maps the user's setting to a device and compute type, ignoring ASCII case. With CUDA present,
// "auto" and "" give cuda/float16; without it they give cpu/int8. An unrecognised value such as
// "gpu" also ends at cpu/int8.
std::pair<std::string, std::string> _resolve_device(const std::string& compute_setting,
                                                    bool cuda_available) {
    std::string compute = text::to_lower_ascii(compute_setting);
    if (compute.empty())
        compute = "auto";
    if (compute == "cpu")
        return {"cpu", "int8"};
    if (cuda_available && (compute == "auto" || compute == "cuda"))
        return {"cuda", "float16"};
    // Asked for CUDA without it: the load fails and says so, rather than silently using the CPU.
    if (compute == "cuda")
        return {"cuda", "float16"};
    return {"cpu", "int8"};
}

SttLocalWin::SttLocalWin(std::filesystem::path models_dir, std::function<bool()> cuda_available,
                         WhisperLoader loader)
    : models_dir_(std::move(models_dir)),
      cuda_available_(std::move(cuda_available)),
      loader_(std::move(loader)) {}

// Loads still in progress are counted too, since their entry is added before the loading starts.
size_t SttLocalWin::cached_models() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cache_.size();
}

std::shared_ptr<LoadedWhisper> SttLocalWin::model_for(const std::string& size,
                                                      const std::string& compute) {
    // Runs on each call, before the cache lookup, so an exception here leaves the cache untouched.
    std::filesystem::path dir = _ensure_model(models_dir_, size);
    bool cuda = false;
    try {
        cuda = cuda_available_ && cuda_available_();
    } catch (...) {
        cuda = false;  // any failure of the query counts as no CUDA
    }
    auto [device, compute_type] = _resolve_device(compute, cuda);
    // The key holds the resolved device, so "auto" and "cpu" share one model when CUDA is
    // unavailable.
    Key key{size, device, compute_type};

    std::promise<std::shared_ptr<LoadedWhisper>> promise;
    std::shared_future<std::shared_ptr<LoadedWhisper>> future;
    bool loader = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = cache_.find(key);
        if (it != cache_.end()) {
            future = it->second;
        } else {
            future = promise.get_future().share();
            // The entry goes in under the same lock as the lookup, so only one caller per key
            // becomes the loader and later ones find its future.
            cache_.emplace(key, future);
            loader = true;
        }
    }
    if (loader) {
        // Loading takes seconds: done outside the lock, while other callers of the same key
        // wait on the future and callers of other keys go on.
        try {
            log()->info("Loading Whisper {} on {} ({})", size, device, compute_type);
            promise.set_value(loader_(dir, device, compute_type));
        } catch (...) {
            {
                // Erasing comes before set_exception(): a waiter that wakes with the error and
                // retries at once then finds no failed entry.
                std::lock_guard<std::mutex> lock(mu_);
                cache_.erase(key);  // not cached: the next call tries again
            }
            promise.set_exception(std::current_exception());
        }
    }
    // Waits if another caller is loading. A failed load is rethrown here, to the loading caller
    // and the waiting ones alike.
    return future.get();
}

// The returned pointer is dropped; the cache keeps the model for later calls.
void SttLocalWin::warm_up(const std::string& model_size, const std::string& compute) {
    model_for(model_size, compute);
}

BackendTranscript SttLocalWin::transcribe_bytes(std::string_view audio,
                                                const std::string& model_size,
                                                const std::string& compute,
                                                const std::string& language,
                                                const std::string& audio_format) {
    // Obtained before the temporary file is made, so a failed load writes no recording to disk.
    std::shared_ptr<LoadedWhisper> model = model_for(model_size, compute);
    // The file must exist until transcription is over; its destructor removes it at the end of the
    // function, also when transcribe_file() throws. Formats other than "ogg" get the .wav suffix.
    TemporaryAudioFile file(audio, audio_format == "ogg" ? ".ogg" : ".wav");
    std::optional<std::string> lang;
    // Both "" and "auto" leave `lang` unset, so no language is imposed on the model.
    if (!language.empty() && language != "auto")
        lang = language;
    BackendTranscript out = model->transcribe_file(file.path(), lang);
    out.text = text::trim(out.text);
    if (out.language.empty())
        out.language = language;
    return out;
}

// Writes the bytes to a new, uniquely named file. A constructor that throws gets no destructor
// call, so each failure after creation removes the file itself.
TemporaryAudioFile::TemporaryAudioFile(std::string_view bytes, const std::string& suffix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("quillet-stt-XXXXXX" + suffix)).string();
    // mkstemps creates the file with mode 0600: the recording is readable by its owner only.
    int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) {
        throw Error("Cannot create a temporary file for the recording: " +
                    std::string(std::strerror(errno)));
    }
    path_ = pattern;
    size_t done = 0;
    // write() may accept only part of the data, so the loop goes on from `done`. A call
    // interrupted by a signal is repeated.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Saved first, because close() and remove() may change errno before the message is
            // built.
            int err = errno;
            ::close(fd);
            std::error_code ec;
            std::filesystem::remove(path_, ec);
            throw Error("Cannot write the recording to " + path_.string() + ": " +
                        std::strerror(err));
        }
        done += static_cast<size_t>(n);
    }
    // Some write errors are reported only on close, so a failure here also counts as an incomplete
    // recording.
    if (::close(fd) != 0) {
        int err = errno;
        std::error_code ec;
        std::filesystem::remove(path_, ec);
        throw Error("Cannot write the recording to " + path_.string() + ": " + std::strerror(err));
    }
}

TemporaryAudioFile::~TemporaryAudioFile() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do; a
    // file already gone is ignored.
    std::filesystem::remove(path_, ec);
}

}  // namespace quillet::whisper
