#include "core/speech/languages.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace quillet::languages {

// Stored order is part of the data: the popular block first (English, then Vietnamese, not
// by number of speakers), then the rest by English name as listed. Flags are the regional
// indicator pairs of the region named in the comment.
const std::array<Language, LANGUAGE_COUNT> ALL_LANGUAGES = {{
    {"en", "English", "English", "🇬🇧"},                // GB
    {"vi", "Tiếng Việt", "Vietnamese", "🇻🇳"},          // VN
    {"zh", "中文", "Chinese", "🇨🇳"},                   // CN
    {"ja", "日本語", "Japanese", "🇯🇵"},                // JP
    {"ko", "한국어", "Korean", "🇰🇷"},                  // KR
    {"es", "Español", "Spanish", "🇪🇸"},                // ES
    {"pt", "Português", "Portuguese", "🇧🇷"},           // BR
    {"fr", "Français", "French", "🇫🇷"},                // FR
    {"de", "Deutsch", "German", "🇩🇪"},                 // DE
    {"ru", "Русский", "Russian", "🇷🇺"},                // RU
    {"tr", "Türkçe", "Turkish", "🇹🇷"},                 // TR
    {"it", "Italiano", "Italian", "🇮🇹"},               // IT
    {"ar", "العربية", "Arabic", "🇸🇦"},                 // SA
    {"hi", "हिन्दी", "Hindi", "🇮🇳"},                    // IN
    {"th", "ไทย", "Thai", "🇹🇭"},                       // TH
    {"id", "Bahasa Indonesia", "Indonesian", "🇮🇩"},    // ID
    {"tl", "Filipino", "Filipino/Tagalog", "🇵🇭"},      // PH
    {"pl", "Polski", "Polish", "🇵🇱"},                  // PL
    {"nl", "Nederlands", "Dutch", "🇳🇱"},               // NL
    {"uk", "Українська", "Ukrainian", "🇺🇦"},           // UA
    {"ne", "नेपाली", "Nepali", "🇳🇵"},                   // NP
    {"ur", "اردو", "Urdu", "🇵🇰"},                      // PK
    {"af", "Afrikaans", "Afrikaans", "🇿🇦"},            // ZA
    {"sq", "Shqip", "Albanian", "🇦🇱"},                 // AL
    {"am", "አማርኛ", "Amharic", "🇪🇹"},                   // ET
    {"as", "অসমীয়া", "Assamese", "🇮🇳"},                // IN
    {"az", "Azərbaycan", "Azerbaijani", "🇦🇿"},         // AZ
    {"ba", "Башҡорт", "Bashkir", "🇷🇺"},                // RU
    {"eu", "Euskara", "Basque", "🇪🇸"},                 // ES
    {"be", "Беларуская", "Belarusian", "🇧🇾"},          // BY
    {"bn", "বাংলা", "Bengali", "🇧🇩"},                  // BD
    {"bs", "Bosanski", "Bosnian", "🇧🇦"},               // BA
    {"br", "Brezhoneg", "Breton", "🇫🇷"},               // FR
    {"bg", "Български", "Bulgarian", "🇧🇬"},            // BG
    {"my", "မြန်မာ", "Burmese", "🇲🇲"},                  // MM
    {"yue", "粵語", "Cantonese", "🇭🇰"},                // HK
    {"ca", "Català", "Catalan", "🇪🇸"},                 // ES
    {"hr", "Hrvatski", "Croatian", "🇭🇷"},              // HR
    {"cs", "Čeština", "Czech", "🇨🇿"},                  // CZ
    {"da", "Dansk", "Danish", "🇩🇰"},                   // DK
    {"et", "Eesti", "Estonian", "🇪🇪"},                 // EE
    {"fo", "Føroyskt", "Faroese", "🇫🇴"},               // FO
    {"fi", "Suomi", "Finnish", "🇫🇮"},                  // FI
    {"gl", "Galego", "Galician", "🇪🇸"},                // ES
    {"ka", "ქართული", "Georgian", "🇬🇪"},               // GE
    {"el", "Ελληνικά", "Greek", "🇬🇷"},                 // GR
    {"gu", "ગુજરાતી", "Gujarati", "🇮🇳"},                // IN
    {"ht", "Kreyòl ayisyen", "Haitian Creole", "🇭🇹"},  // HT
    {"ha", "Hausa", "Hausa", "🇳🇬"},                    // NG
    {"haw", "ʻŌlelo Hawaiʻi", "Hawaiian", "🇺🇸"},       // US
    {"he", "עברית", "Hebrew", "🇮🇱"},                   // IL
    {"hu", "Magyar", "Hungarian", "🇭🇺"},               // HU
    {"is", "Íslenska", "Icelandic", "🇮🇸"},             // IS
    {"jw", "Basa Jawa", "Javanese", "🇮🇩"},             // ID
    {"kn", "ಕನ್ನಡ", "Kannada", "🇮🇳"},                   // IN
    {"kk", "Қазақ", "Kazakh", "🇰🇿"},                   // KZ
    {"km", "ខ្មែរ", "Khmer", "🇰🇭"},                     // KH
    {"lo", "ລາວ", "Lao", "🇱🇦"},                        // LA
    {"la", "Latina", "Latin", "🌐"},                    // globe
    {"lv", "Latviešu", "Latvian", "🇱🇻"},               // LV
    {"ln", "Lingála", "Lingala", "🇨🇩"},                // CD
    {"lt", "Lietuvių", "Lithuanian", "🇱🇹"},            // LT
    {"lb", "Lëtzebuergesch", "Luxembourgish", "🇱🇺"},   // LU
    {"mk", "Македонски", "Macedonian", "🇲🇰"},          // MK
    {"mg", "Malagasy", "Malagasy", "🇲🇬"},              // MG
    {"ms", "Bahasa Melayu", "Malay", "🇲🇾"},            // MY
    {"ml", "മലയാളം", "Malayalam", "🇮🇳"},               // IN
    {"mt", "Malti", "Maltese", "🇲🇹"},                  // MT
    {"mi", "Māori", "Māori", "🇳🇿"},                    // NZ
    {"mr", "मराठी", "Marathi", "🇮🇳"},                  // IN
    {"mn", "Монгол", "Mongolian", "🇲🇳"},               // MN
    {"no", "Norsk", "Norwegian", "🇳🇴"},                // NO
    {"nn", "Nynorsk", "Nynorsk", "🇳🇴"},                // NO
    {"oc", "Occitan", "Occitan", "🇫🇷"},                // FR
    {"ps", "پښتو", "Pashto", "🇦🇫"},                    // AF
    {"fa", "فارسی", "Persian", "🇮🇷"},                  // IR
    {"pa", "ਪੰਜਾਬੀ", "Punjabi", "🇮🇳"},                  // IN
    {"ro", "Română", "Romanian", "🇷🇴"},                // RO
    {"sa", "संस्कृतम्", "Sanskrit", "🇮🇳"},                 // IN
    {"sr", "Српски", "Serbian", "🇷🇸"},                 // RS
    {"sn", "Shona", "Shona", "🇿🇼"},                    // ZW
    {"sd", "سنڌي", "Sindhi", "🇵🇰"},                    // PK
    {"si", "සිංහල", "Sinhala", "🇱🇰"},                   // LK
    {"sk", "Slovenčina", "Slovak", "🇸🇰"},              // SK
    {"sl", "Slovenščina", "Slovenian", "🇸🇮"},          // SI
    {"so", "Soomaali", "Somali", "🇸🇴"},                // SO
    {"su", "Basa Sunda", "Sundanese", "🇮🇩"},           // ID
    {"sw", "Kiswahili", "Swahili", "🇰🇪"},              // KE
    {"sv", "Svenska", "Swedish", "🇸🇪"},                // SE
    {"tg", "Тоҷикӣ", "Tajik", "🇹🇯"},                   // TJ
    {"ta", "தமிழ்", "Tamil", "🇮🇳"},                     // IN
    {"tt", "Татар", "Tatar", "🇷🇺"},                    // RU
    {"te", "తెలుగు", "Telugu", "🇮🇳"},                   // IN
    {"bo", "བོད་སྐད་", "Tibetan", "🌐"},                  // globe
    {"tk", "Türkmen", "Turkmen", "🇹🇲"},                // TM
    {"uz", "Oʻzbek", "Uzbek", "🇺🇿"},                   // UZ
    {"cy", "Cymraeg", "Welsh", "🇬🇧"},                  // GB
    {"yi", "ייִדיש", "Yiddish", "🌐"},                   // globe
    {"yo", "Yorùbá", "Yoruba", "🇳🇬"},                  // NG
}};

const std::array<std::string_view, POPULAR_COUNT> POPULAR_LANGUAGES = {
    "en", "vi", "zh", "ja", "ko", "es", "pt", "fr", "de", "ru", "tr",
    "it", "ar", "hi", "th", "id", "tl", "pl", "nl", "uk", "ne", "ur",
};

std::vector<std::string> DEFAULT_PINNED() {
    return {"en"};
}

namespace {

// Built once on first use; read-only afterwards, so lookups need no lock.
const std::unordered_map<std::string_view, const Language*>& by_code() {
    static const auto table = [] {
        std::unordered_map<std::string_view, const Language*> map;
        for (const Language& lang : ALL_LANGUAGES)
            map.emplace(lang.code, &lang);
        return map;
    }();
    return table;
}

}  // namespace

const Language* find(std::string_view code) {
    const auto& table = by_code();
    auto it = table.find(code);
    return it == table.end() ? nullptr : it->second;
}

std::string native_name(std::string_view code) {
    const Language* lang = find(code);
    return std::string(lang ? lang->native_name : code);
}

std::string english_name(std::string_view code) {
    const Language* lang = find(code);
    return std::string(lang ? lang->english_name : code);
}

std::string flag_emoji(std::string_view code) {
    const Language* lang = find(code);
    return std::string(lang ? lang->flag : GLOBE);
}

std::string display_label(std::string_view code, bool include_flag) {
    const Language* lang = find(code);
    if (!lang)
        return std::string(code);
    if (!include_flag)
        return std::string(lang->native_name);
    std::string label(lang->flag);
    label += ' ';
    label += lang->native_name;
    return label;
}

std::vector<Language> sorted_all(const std::vector<std::string>& exclude_codes) {
    std::vector<Language> out;
    out.reserve(ALL_LANGUAGES.size());
    for (const Language& lang : ALL_LANGUAGES) {
        bool excluded =
            std::find(exclude_codes.begin(), exclude_codes.end(), lang.code) != exclude_codes.end();
        if (!excluded)
            out.push_back(lang);
    }
    return out;
}

bool is_valid_code(std::string_view code) {
    return find(code) != nullptr;
}

}  // namespace quillet::languages
