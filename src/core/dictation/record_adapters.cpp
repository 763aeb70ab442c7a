/*
 * Passes each port call to its backing module, adding only the "desktop" tag to history and audit
 * entries.
 */
#include "core/dictation/record_adapters.h"

#include "core/audio/audio_compression.h"

namespace quillet::dictation {

std::string OggOpusCompressor::wav_bytes_to_ogg_opus(const std::string& wav) {
    // The qualified name is needed: unqualified, it would find this method and recurse without
    // end.
    return quillet::wav_bytes_to_ogg_opus(wav);
}

std::string TemplateStoreSource::get_active_template(const Config& config) {
    return store_.get_active_template(config);
}

bool HistoryRecords::add_entry(const std::string& raw) {
    // A result without a value becomes false; exceptions pass through.
    return history_.add_entry(raw, "desktop").has_value();
}

void AuditRecords::add_entry(const std::string& raw, const std::string& redacted,
                             const EntityMap& entities, const std::string& provider,
                             const std::string& model) {
    audit_.add_entry(raw, redacted, entities, provider, model, "desktop");
}

}  // namespace quillet::dictation
