/*
 * Finds scripted phrases by plain substring search and converts their byte positions to code-point
 * offsets. Each call first stores its arguments under a mutex, so tests can inspect them even when
 * the call then throws.
 */
#include "support/fake_recognizer.h"

namespace quillet::testing {

size_t code_point_index(const std::string& s, size_t byte) {
    size_t n = 0;
    for (size_t i = 0; i < byte && i < s.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. In "éa", byte
        // offset 2 gives index 1, as "é" takes two bytes.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

std::vector<Entity> FakeRecognizer::predict_entities(const std::string& text,
                                                     const std::vector<std::string>& labels,
                                                     double threshold) {
    ++calls_;
    {
        std::lock_guard lock(mu_);
        last_text_ = text;
        last_labels_ = labels;
        last_threshold_ = threshold;
    }
    if (!throw_message.empty())
        throw std::runtime_error(throw_message);
    std::vector<Entity> out;
    for (const auto& p : phrases) {
        // The search resumes after the match, so occurrences do not overlap: "aa" in "aaaa" is
        // found at 0 and 2. Phrases must not be empty, or the position would not advance.
        for (size_t at = text.find(p.phrase); at != std::string::npos;
             at = text.find(p.phrase, at + p.phrase.size())) {
            out.push_back({code_point_index(text, at), code_point_index(text, at + p.phrase.size()),
                           p.phrase, p.label, p.score});
        }
    }
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

std::string FakeRecognizer::last_text() const {
    std::lock_guard lock(mu_);
    return last_text_;
}
std::vector<std::string> FakeRecognizer::last_labels() const {
    std::lock_guard lock(mu_);
    return last_labels_;
}
double FakeRecognizer::last_threshold() const {
    std::lock_guard lock(mu_);
    return last_threshold_;
}

}  // namespace quillet::testing
