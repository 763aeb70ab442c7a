#pragma once
// The zero-shot named-entity recogniser behind the second redaction layer (a GLiNER model
// in the program; fakes in tests). Loading one is slow, so a Redactor asks its
// RecognizerLoader for one lazily and keeps it for the rest of the process.
//
// Offsets are in Unicode code points of the UTF-8 text that was passed in (a byte that is
// not a UTF-8 continuation byte starts a code point), never in bytes: "Zoë" is 3 long.
//
// Threading: once loaded, predict_entities() is called from several threads at once (the
// desktop dictation and phone dictations) and must be safe for that.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillet {

struct Entity {
    size_t start = 0;   // code-point offset of the first character
    size_t end = 0;     // code-point offset one past the last character
    std::string text;   // the entity's text as the recogniser read it
    std::string label;  // one of the labels asked for
    double score = 0.0;
};

class EntityRecognizer {
  public:
    virtual ~EntityRecognizer() = default;
    // The entities of `text` for the given plain-language labels with a score of at least
    // `threshold`, non-overlapping, in any order. Throws on failure.
    virtual std::vector<Entity> predict_entities(const std::string& text,
                                                 const std::vector<std::string>& labels,
                                                 double threshold) = 0;
};

// Loads a recogniser from the models folder (absent: the loader's own default). Throws an
// exception whose message says why the model could not be loaded.
using RecognizerLoader = std::function<std::unique_ptr<EntityRecognizer>(
    const std::optional<std::filesystem::path>& model_dir)>;

}  // namespace quillet
