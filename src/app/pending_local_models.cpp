/*
 * Judges whether models are present from file names and types alone, without opening them; warm-up
 * and download requests only log a warning and return normally.
 */
#include "app/pending_local_models.h"

#include <system_error>

#include "core/util/logging.h"
#include "core/util/text.h"

namespace quillet::app {

namespace fs = std::filesystem;

bool PendingLocalModels::is_whisper_present(const fs::path& models_dir, const std::string& size) {
    std::error_code ec;
    // Size "small" looks for whisper/small/model.bin; passing ec makes a missing or unreadable
    // path give false instead of throwing.
    return fs::is_regular_file(models_dir / "whisper" / size / "model.bin", ec);
}

bool PendingLocalModels::is_gliner_present(const fs::path& models_dir) {
    std::error_code ec;
    fs::path dir = models_dir / "gliner";
    if (!fs::is_directory(dir, ec))
        return false;
    // Weights may sit at any depth, and the first match is enough. A failed step ends the walk, so
    // a folder that cannot be read through counts as no model.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (it->is_regular_file(ec) &&
            (text::ends_with(name, ".safetensors") || text::ends_with(name, ".bin"))) {
            return true;
        }
    }
    return false;
}

void PendingLocalModels::warm_up_recogniser(const Config&) {
    logging::get()->warn("Local speech recognition is not part of this build yet; no warm-up");
}

void PendingLocalModels::warm_up_redaction(const fs::path&) {
    logging::get()->warn("Local redaction is not part of this build yet; no warm-up");
}

void PendingLocalModels::kickoff_download(const fs::path& models_dir) {
    logging::get()->warn("Model downloads are not part of this build yet; nothing fetched into {}",
                         models_dir.string());
}

}  // namespace quillet::app
