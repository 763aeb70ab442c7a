#pragma once
// Masks personal details before a transcript leaves the machine, and puts them back in the
// provider's reply.
//
// Two layers: fixed-structure details found by regular expressions (e-mail, Australian
// phone and Medicare numbers, numeric dates, state + postcode), then an EntityRecognizer
// for everything else (names, dates of birth, addresses, medications, ...). Each detail
// becomes "[" + PREFIX + "_" + n + "]"; the numbers count per prefix across both layers,
// from the end of the text towards its start.
//
// Ownership and threading: the program creates one Redactor at start-up and passes it by
// reference to the dictation core and the companion server. redact() may run on several
// threads at once; the recogniser is loaded at most once at a time under the Redactor's
// load lock, and once loaded it is used without any lock. warm_up() threads share the
// Redactor's state, so destroying the Redactor while one runs is safe.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text/entity_map.h"
#include "core/text/entity_recognizer.h"

namespace quillet {

// The Hugging Face repository of the redaction model that the model downloader fetches.
inline constexpr const char* GLINER_MODEL_ID = "urchade/gliner_multi-v2.1";
// Entities the recogniser scores below this are not masked.
inline constexpr double ENTITY_THRESHOLD = 0.5;

struct RegexPattern {
    const char* pattern;
    const char* prefix;
};

// The fixed-structure patterns, in the order their matches win ties.
const std::vector<RegexPattern>& REGEX_PATTERNS();
// The recogniser labels used when the caller gives none (also the Config default).
const std::vector<std::string>& DEFAULT_LABELS();
// The placeholder prefix of a recogniser label, compared in lower case; ENTITY when unknown.
std::string prefix_for_label(std::string_view label);

class Redactor {
  public:
    // `loader` is called (under the load lock) whenever a recogniser is needed and none is
    // held yet. Compiles REGEX_PATTERNS; throws text::PatternError only if they are broken.
    explicit Redactor(RecognizerLoader loader);
    ~Redactor();
    Redactor(const Redactor&) = delete;
    Redactor& operator=(const Redactor&) = delete;

    // (redacted text, map). Empty `labels` means DEFAULT_LABELS. Never throws for bad input
    // or recogniser trouble: a failed load or a failing recogniser leaves the
    // regular-expression layer's result (plus recogniser placeholders made before the
    // failure). The caller checks gliner_load_failed() afterwards.
    std::pair<std::string, EntityMap> redact(
        std::string_view text, const std::vector<std::string>& labels = {},
        const std::optional<std::filesystem::path>& model_dir = std::nullopt) const;

    // The regular-expression layer alone (no recogniser, no load). Used by measurements
    // and by callers that must not wait for a model.
    std::pair<std::string, EntityMap> redact_patterns(std::string_view text) const;

    // Starts the lazy load on a detached background thread and returns at once.
    void warm_up(const std::optional<std::filesystem::path>& model_dir = std::nullopt);

    // A load was attempted and no recogniser is held.
    bool gliner_load_failed() const;
    // The last load error, or empty text after a success or before any attempt.
    std::string gliner_load_error_detail() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// Puts the originals back: one left-to-right pass, longer placeholders tried first, each
// placeholder matched literally, replaced text never rescanned. Returns the text and the
// number of replacements made (0 with a non-empty map means the provider dropped them).
std::pair<std::string, size_t> reconstitute(std::string_view text, const EntityMap& entity_map);

}  // namespace quillet
