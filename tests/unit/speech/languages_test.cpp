#include "core/speech/languages.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace quillet::languages {
namespace {

std::vector<std::string> codes_of(const std::vector<Language>& list) {
    std::vector<std::string> out;
    for (const auto& lang : list)
        out.emplace_back(lang.code);
    return out;
}

// Decodes UTF-8 into code points (the catalogue is valid UTF-8 by construction; a broken
// byte shows up as a mismatch in the flag checks below).
std::u32string code_points(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra && i + k < s.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        out.push_back(cp);
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

// The regional indicator pair of a two-letter region.
std::string region_flag(std::string_view region) {
    std::string out;
    for (char letter : region) {
        char32_t cp = 0x1F1E6 + static_cast<char32_t>(letter - 'A');
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

TEST(LanguageCatalogue, HoldsNinetyNineUniqueCodesWithEveryField) {
    ASSERT_EQ(ALL_LANGUAGES.size(), 99u);
    std::set<std::string_view> seen;
    for (const auto& lang : ALL_LANGUAGES) {
        EXPECT_TRUE(seen.insert(lang.code).second) << "duplicate code " << lang.code;
        EXPECT_FALSE(lang.native_name.empty()) << lang.code;
        EXPECT_FALSE(lang.english_name.empty()) << lang.code;
        // Every flag is a regional indicator pair or the single globe.
        std::u32string cps = code_points(lang.flag);
        if (cps.size() == 1) {
            EXPECT_EQ(cps[0], U'\U0001F310') << lang.code;
        } else {
            ASSERT_EQ(cps.size(), 2u) << lang.code;
            for (char32_t cp : cps) {
                EXPECT_TRUE(cp >= 0x1F1E6 && cp <= 0x1F1FF) << lang.code;
            }
        }
    }
}

TEST(LanguageCatalogue, PopularBlockLeadsInItsFixedOrder) {
    const std::vector<std::string> expected = {"en", "vi", "zh", "ja", "ko", "es", "pt", "fr",
                                               "de", "ru", "tr", "it", "ar", "hi", "th", "id",
                                               "tl", "pl", "nl", "uk", "ne", "ur"};
    ASSERT_EQ(POPULAR_LANGUAGES.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(POPULAR_LANGUAGES[i], expected[i]) << i;
        EXPECT_EQ(ALL_LANGUAGES[i].code, expected[i]) << i;
    }
    EXPECT_EQ(DEFAULT_PINNED(), std::vector<std::string>{"en"});
}

TEST(LanguageCatalogue, RestFollowsListedEnglishOrder) {
    // Spot the places where a run-time sort would differ from the stored order.
    auto pos = [](std::string_view code) {
        for (size_t i = 0; i < ALL_LANGUAGES.size(); ++i) {
            if (ALL_LANGUAGES[i].code == code)
                return static_cast<int>(i) + 1;
        }
        return -1;
    };
    EXPECT_EQ(pos("af"), 23);   // first after the popular block
    EXPECT_EQ(pos("yue"), 36);  // Cantonese between Burmese and Catalan
    EXPECT_EQ(pos("mi"), 69);   // "Māori" before "Marathi"
    EXPECT_EQ(pos("mr"), 70);
    EXPECT_EQ(pos("bo"), 94);  // Tibetan between Telugu and Turkmen
    EXPECT_EQ(pos("yo"), 99);  // last
}

struct Record {
    const char* code;
    const char* native;
    const char* english;
    const char* region;  // empty: the globe
};

// Records whose bytes are easy to get wrong: combining marks, modifier letters, scripts
// written right to left, the three-letter codes and the odd one out (jw).
const Record kRecords[] = {
    {"en", "English", "English", "GB"},    {"vi", "Tiếng Việt", "Vietnamese", "VN"},
    {"ja", "日本語", "Japanese", "JP"},    {"pt", "Português", "Portuguese", "BR"},
    {"ar", "العربية", "Arabic", "SA"},     {"tl", "Filipino", "Filipino/Tagalog", "PH"},
    {"yue", "粵語", "Cantonese", "HK"},    {"haw", "ʻŌlelo Hawaiʻi", "Hawaiian", "US"},
    {"jw", "Basa Jawa", "Javanese", "ID"}, {"la", "Latina", "Latin", ""},
    {"mi", "Māori", "Māori", "NZ"},        {"sa", "संस्कृतम्", "Sanskrit", "IN"},
    {"bo", "བོད་སྐད་", "Tibetan", ""},       {"uz", "Oʻzbek", "Uzbek", "UZ"},
    {"cy", "Cymraeg", "Welsh", "GB"},      {"yi", "ייִדיש", "Yiddish", ""},
    {"yo", "Yorùbá", "Yoruba", "NG"},
};

TEST(LanguageCatalogue, RecordsCarryExactNamesAndFlags) {
    for (const auto& r : kRecords) {
        SCOPED_TRACE(r.code);
        const Language* lang = find(r.code);
        ASSERT_NE(lang, nullptr);
        EXPECT_EQ(native_name(r.code), r.native);
        EXPECT_EQ(english_name(r.code), r.english);
        std::string flag = *r.region ? region_flag(r.region) : std::string(GLOBE);
        EXPECT_EQ(flag_emoji(r.code), flag);
    }
}

struct LabelCase {
    std::string code;
    bool with_flag;
    std::string expected;
};

TEST(LanguageCatalogue, DisplayLabel) {
    const LabelCase cases[] = {
        {"ja", true, "\U0001F1EF\U0001F1F5 日本語"},
        {"ja", false, "日本語"},
        {"la", true, "\U0001F310 Latina"},
        {"xx", true, "xx"},  // unknown: the code alone, never a flag
        {"xx", false, "xx"},
        {"auto", true, "auto"},
        {"", true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display_label(c.code, c.with_flag), c.expected) << c.code << " " << c.with_flag;
    }
    EXPECT_EQ(display_label("de"), "Deutsch");  // the flag is off unless asked for
}

TEST(LanguageCatalogue, UnknownCodesFallBack) {
    for (std::string code : {"xx", "auto", "off", "EN", "", "en "}) {
        SCOPED_TRACE("'" + code + "'");
        EXPECT_FALSE(is_valid_code(code));
        EXPECT_EQ(find(code), nullptr);
        EXPECT_EQ(native_name(code), code);
        EXPECT_EQ(english_name(code), code);
        EXPECT_EQ(flag_emoji(code), GLOBE);
    }
    for (const auto& lang : ALL_LANGUAGES)
        EXPECT_TRUE(is_valid_code(lang.code)) << lang.code;
}

TEST(LanguageCatalogue, SortedAllKeepsStoredOrderAndDropsExclusions) {
    auto all = sorted_all();
    ASSERT_EQ(all.size(), 99u);
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i].code, ALL_LANGUAGES[i].code);

    auto without = codes_of(sorted_all({"en", "ja"}));
    ASSERT_EQ(without.size(), 97u);
    EXPECT_EQ(std::vector<std::string>(without.begin(), without.begin() + 4),
              (std::vector<std::string>{"vi", "zh", "ko", "es"}));

    // Codes outside the catalogue, and the same code twice, change nothing more.
    EXPECT_EQ(codes_of(sorted_all({"xx", "auto"})), codes_of(all));
    EXPECT_EQ(sorted_all({"yo", "yo"}).size(), 98u);
    EXPECT_EQ(sorted_all({"yo"}).back().code, "yi");
}

}  // namespace
}  // namespace quillet::languages
