#pragma once
// A scripted EntityRecognizer: it looks for fixed phrases in the text it is given and
// reports them with code-point offsets, as the real model does. It can also return raw
// entities verbatim (for malformed output) or throw.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/text/entity_recognizer.h"

namespace quillet::testing {

struct ScriptedPhrase {
    std::string phrase;
    std::string label;
    double score = 0.9;
};

class FakeRecognizer : public EntityRecognizer {
  public:
    std::vector<ScriptedPhrase> phrases;  // every occurrence is reported
    std::vector<Entity> raw;              // reported as they are, after the phrases
    std::string throw_message;            // when set, predict_entities throws it

    std::vector<Entity> predict_entities(const std::string& text,
                                         const std::vector<std::string>& labels,
                                         double threshold) override;

    // What the last call received.
    std::string last_text() const;
    std::vector<std::string> last_labels() const;
    double last_threshold() const;
    int calls() const { return calls_.load(); }

  private:
    mutable std::mutex mu_;
    std::string last_text_;
    std::vector<std::string> last_labels_;
    double last_threshold_ = -1;
    std::atomic<int> calls_{0};
};

// Code-point offset of byte offset `byte` in `s`.
size_t code_point_index(const std::string& s, size_t byte);

}  // namespace quillet::testing
