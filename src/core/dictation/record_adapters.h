#pragma once
// Adapters from the dictation ports to the modules that back them: Ogg/Opus compression, the
// template store, the history and the privacy audit log. Each only forwards; the modules'
// own threading rules apply (all are safe from any thread).
//
// Ownership: each adapter keeps a reference to its module, which must outlive it.
#include "core/dictation/ports.h"
#include "core/records/audit.h"
#include "core/records/history.h"
#include "core/text/templates.h"

namespace quillet::dictation {

class OggOpusCompressor final : public AudioCompressor {
  public:
    std::string wav_bytes_to_ogg_opus(const std::string& wav) override;
};

class TemplateStoreSource final : public TemplateSource {
  public:
    explicit TemplateStoreSource(const TemplateStore& store) : store_(store) {}
    std::string get_active_template(const Config& config) override;

  private:
    const TemplateStore& store_;
};

class HistoryRecords final : public HistoryStore {
  public:
    explicit HistoryRecords(History& history) : history_(history) {}
    bool add_entry(const std::string& raw) override;

  private:
    History& history_;
};

class AuditRecords final : public AuditLog {
  public:
    explicit AuditRecords(Audit& audit) : audit_(audit) {}
    void add_entry(const std::string& raw, const std::string& redacted, const EntityMap& entities,
                   const std::string& provider, const std::string& model) override;

  private:
    Audit& audit_;
};

}  // namespace quillet::dictation
