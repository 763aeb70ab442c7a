#pragma once
// The Whisper vocabulary: token strings (GPT-2 byte-level BPE: every byte mapped to a
// printable character), the special tokens found by their names, the language tokens, and
// decoding of token ids back to UTF-8 text.
//
// Threading: immutable after loading; safe to share.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/util/error.h"

namespace quillet::whisper {

class VocabularyError : public Error {
  public:
    using Error::Error;
};

class Tokenizer {
  public:
    // From vocabulary.json (a JSON array of strings) or, when absent, vocabulary.txt (one
    // token per line) in the model directory.
    static Tokenizer load(const std::filesystem::path& model_dir);
    explicit Tokenizer(std::vector<std::string> tokens);

    size_t size() const { return tokens_.size(); }
    const std::string& token(int id) const { return tokens_.at(static_cast<size_t>(id)); }
    std::optional<int> find(const std::string& token) const;

    // Special tokens, looked up by name so the .en and multilingual numberings both work.
    int eot() const { return eot_; }
    int sot() const { return sot_; }
    std::optional<int> no_timestamps() const { return no_timestamps_; }
    std::optional<int> transcribe() const { return transcribe_; }
    // Multilingual models have language tokens ("<|en|>", "<|de|>", ...) after SOT and
    // take them in the prompt. English-only models have GPT-2's 50256 text tokens (EOT at
    // 50256, one less than multilingual vocabularies) and carry the language tokens too,
    // though they were never trained on them: those are not multilingual.
    bool multilingual() const { return !languages_.empty() && eot_ != ENGLISH_ONLY_EOT; }
    std::optional<int> language_token(const std::string& code) const;
    // "de" for the token "<|de|>"; empty when the id is no language token.
    std::string language_code(int id) const;
    const std::map<std::string, int>& languages() const { return languages_; }

    // Text tokens (ids below EOT) decoded through the byte-level mapping to UTF-8; special
    // tokens are left out. Bytes that do not form valid UTF-8 become U+FFFD.
    std::string decode(const std::vector<int>& ids) const;

  private:
    static constexpr int ENGLISH_ONLY_EOT = 50256;
    std::vector<std::string> tokens_;
    std::map<std::string, int> index_;
    std::map<std::string, int> languages_;
    int eot_ = -1, sot_ = -1;
    std::optional<int> no_timestamps_, transcribe_;
};

// The GPT-2 byte-to-character table (exposed for tests): byte b is printed as this code point.
char32_t byte_to_unicode(unsigned char b);

}  // namespace quillet::whisper
