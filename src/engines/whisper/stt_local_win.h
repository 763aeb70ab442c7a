#pragma once
// The CTranslate2-format backend of stt_local: runs Whisper models as published for the
// CTranslate2 runtime ({models}/whisper/{size}/model.bin) on the CPU with our own engine.
// It serves every platform except Apple silicon (where it is the fallback).
//
// Ownership: one backend per process (owned by SttLocal); it keeps every loaded model
// until exit. Threading: all members are safe from any thread. The model cache loads each
// (size, device, compute type) once even when the warm-up and a dictation ask together;
// a failed load is not cached, so the next call tries again.
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "core/speech/stt_backend.h"

namespace quillet::whisper {

// What the backend needs of a loaded model.
class LoadedWhisper {
  public:
    virtual ~LoadedWhisper() = default;
    // `language` nothing = detect. Returns the segments' text joined, and the language.
    virtual BackendTranscript transcribe_file(const std::filesystem::path& audio,
                                              const std::optional<std::string>& language) = 0;
};

// Loads (model directory, device, compute type) or throws with a message for the user.
using WhisperLoader = std::function<std::shared_ptr<LoadedWhisper>(
    const std::filesystem::path& dir, const std::string& device, const std::string& compute_type)>;

// The engine's own loader: CPU only ("cuda" fails with a clear error; this build has no
// CUDA). The compute type names the cache entry; weights run as float32 either way.
WhisperLoader engine_loader();

// (device, compute type) for a compute setting ("auto", "cuda", "metal", "cpu", any case).
std::pair<std::string, std::string> _resolve_device(const std::string& compute,
                                                    bool cuda_available);

class SttLocalWin : public SttBackend {
  public:
    SttLocalWin(std::filesystem::path models_dir, std::function<bool()> cuda_available,
                WhisperLoader loader = engine_loader());

    void warm_up(const std::string& model_size, const std::string& compute) override;
    BackendTranscript transcribe_bytes(std::string_view audio, const std::string& model_size,
                                       const std::string& compute, const std::string& language,
                                       const std::string& audio_format) override;
    std::string runtime_name() const override { return "quillet-whisper (CTranslate2 format)"; }

    // Number of models held (for tests and diagnostics).
    size_t cached_models() const;

  private:
    using Key = std::tuple<std::string, std::string, std::string>;
    std::shared_ptr<LoadedWhisper> model_for(const std::string& size, const std::string& compute);

    std::filesystem::path models_dir_;
    std::function<bool()> cuda_available_;
    WhisperLoader loader_;
    mutable std::mutex mu_;
    std::map<Key, std::shared_future<std::shared_ptr<LoadedWhisper>>> cache_;
};

// Writes bytes to a new owner-only file in the system's temporary directory with the given
// suffix; removes it when destroyed, whatever happened (a failure to remove is ignored).
class TemporaryAudioFile {
  public:
    TemporaryAudioFile(std::string_view bytes, const std::string& suffix);
    ~TemporaryAudioFile();
    TemporaryAudioFile(const TemporaryAudioFile&) = delete;
    TemporaryAudioFile& operator=(const TemporaryAudioFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace quillet::whisper
