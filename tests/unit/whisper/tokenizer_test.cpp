// The vocabulary in both published forms, the special tokens and byte-level decoding.
#include <fstream>

#include <gtest/gtest.h>

#include "engines/whisper/tokenizer.h"
#include "model_fixture.h"
#include "support/temp_dir.h"

namespace quillet::whisper {
namespace {

TEST(Tokenizer, ByteTableIsGpt2s) {
    EXPECT_EQ(byte_to_unicode('A'), U'A');
    EXPECT_EQ(byte_to_unicode('~'), U'~');
    EXPECT_EQ(byte_to_unicode(' '), char32_t(0x120));   // "Ġ"
    EXPECT_EQ(byte_to_unicode('\n'), char32_t(0x10A));  // "Ċ"
    EXPECT_EQ(byte_to_unicode(0), char32_t(0x100));
    EXPECT_EQ(byte_to_unicode(0xAD), char32_t(0x143));  // the soft hyphen is not printable
    EXPECT_EQ(byte_to_unicode(0xC3), char32_t(0xC3));
}

TEST(Tokenizer, DecodesTextTokensToUtf8AndSkipsSpecials) {
    Tokenizer t(testing::tiny_vocabulary(false));
    auto id = [&](const std::string& s) { return *t.find(s); };
    std::vector<int> ids = {t.sot(),
                            *t.no_timestamps(),
                            id("\xC4\xA0Hello"),
                            id(","),
                            id("\xC4\xA0w\xC3\x83\xC2\xB6rld"),
                            id("!"),
                            t.eot()};
    EXPECT_EQ(t.decode(ids), " Hello, w\xC3\xB6rld!");
    EXPECT_FALSE(t.multilingual());
    EXPECT_EQ(t.eot(), 7);
    EXPECT_EQ(t.sot(), 8);
}

TEST(Tokenizer, BrokenUtf8BecomesReplacementCharacter) {
    // "Ã" alone is the lead byte 0xC3 of a two-byte character cut off by the window's end.
    Tokenizer t({"\xC3\x83", "a", "<|endoftext|>", "<|startoftranscript|>"});
    EXPECT_EQ(t.decode({1, 0}), "a\xEF\xBF\xBD");
    EXPECT_EQ(t.decode({0, 1}),
              "\xEF\xBF\xBD"
              "a");
}

TEST(Tokenizer, LoadsEitherVocabularyFormAlike) {
    quillet::testing::TempDir json_dir, text_dir, empty_dir;
    testing::TinyWhisperSpec tiny;
    tiny.multilingual = true;
    testing::write_tiny_whisper(json_dir.path(), tiny);
    tiny.vocabulary_as_text = true;
    testing::write_tiny_whisper(text_dir.path(), tiny);
    ASSERT_FALSE(std::filesystem::exists(text_dir / "vocabulary.json"));
    Tokenizer a = Tokenizer::load(json_dir.path()), b = Tokenizer::load(text_dir.path());
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(a.token(int(i)), b.token(int(i)));
    EXPECT_TRUE(a.multilingual());
    EXPECT_EQ(a.languages().size(), 2u);
    EXPECT_EQ(a.language_code(*a.language_token("de")), "de");
    EXPECT_FALSE(a.language_token("fr").has_value());
    try {
        Tokenizer::load(empty_dir.path());
        FAIL();
    } catch (const VocabularyError& e) {
        EXPECT_NE(std::string(e.what()).find("no vocabulary.json or vocabulary.txt"),
                  std::string::npos);
    }
}

TEST(Tokenizer, RejectsVocabulariesWithoutTheSpecialTokens) {
    EXPECT_THROW(Tokenizer({"a", "b"}), VocabularyError);
    quillet::testing::TempDir dir;
    dir.write("vocabulary.json", "{\"not\": \"a list\"}");
    EXPECT_THROW(Tokenizer::load(dir.path()), VocabularyError);
}

// Vocabularies numbered as the published ones: GPT-2's text tokens (50256 for English-only
// models, one more for multilingual ones), then EOT, SOT, the 99 language tokens, the task
// tokens. English-only vocabularies carry the language tokens too; taking them for a
// multilingual model would put a language and a task into a prompt the model never saw.
TEST(Tokenizer, EnglishOnlyVocabulariesWithLanguageTokensAreNotMultilingual) {
    const struct {
        int text_tokens;
        bool multilingual;
    } cases[] = {{50256, false}, {50257, true}};
    for (const auto& c : cases) {
        std::vector<std::string> v;
        for (int i = 0; i < c.text_tokens; ++i) v.push_back("t" + std::to_string(i));
        v.push_back("<|endoftext|>");
        v.push_back("<|startoftranscript|>");
        for (int i = 0; i < 99; ++i)
            v.push_back(i == 0 ? std::string("<|en|>") : "<|l" + std::to_string(i) + "|>");
        for (const char* t : {"<|translate|>", "<|transcribe|>", "<|startoflm|>",
                              "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"})
            v.push_back(t);
        Tokenizer t(v);
        EXPECT_EQ(t.eot(), c.text_tokens);
        EXPECT_EQ(t.languages().size(), 99u);
        EXPECT_EQ(t.multilingual(), c.multilingual) << c.text_tokens << " text tokens";
    }
}

}  // namespace
}  // namespace quillet::whisper
