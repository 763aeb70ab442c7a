/*
 * Builds the two language submenus and their top labels from the shared Config, with a
 * LanguageMenuParams record saying which keys, defaults and texts apply. The stored value is read
 * through current_language_value for both the title and the ticks, so the two agree on what is
 * current. Each row carries its config key and language code in its MenuAction, so a click needs
 * no lookup by label. Nothing here writes to the Config.
 */
#include "core/tray/language_menu.h"

#include <algorithm>

#include "core/speech/languages.h"

namespace quillet::tray {

const LanguageMenuParams& speak_in_params() {
    // The default value and the default code differ on purpose of meaning: with no "language" key
    // the current value is "en", so the title shows English, while "Auto-detect" is shown only
    // when "auto" is stored. The views point at string literals, so the returned reference stays
    // valid for the whole run.
    static const LanguageMenuParams params{
        "language", "en", "auto", "Auto-detect", "pinned_input_languages", "Speak in: "};
    return params;
}

const LanguageMenuParams& translate_to_params() {
    static const LanguageMenuParams params{"output_language",         "off",           "off", "Off",
                                           "pinned_output_languages", "Translate to: "};
    return params;
}

std::string language_label(std::string_view code, Variant variant) {
    return languages::display_label(code, variant == Variant::MacOS);
}

// The mark becomes part of the label text, so code that looks an entry up by label must include
// this prefix.
std::string checked_label(std::string_view label, bool checked, Variant variant) {
    std::string mark;
    if (variant == Variant::MacOS)
        mark = checked ? "  \xE2\x9C\x93 " : "     ";
    else
        mark = checked ? "\xE2\x9C\x93 " : "   ";
    return mark + std::string(label);
}

std::string current_language_value(const Config& config, const LanguageMenuParams& params) {
    Json value = config.get(params.config_key);
    // A value of another type, such as a number, counts as absent. An empty string is still a
    // string and is returned as it is, which is why the callers test for it.
    if (value.is_string())
        return value.get<std::string>();
    return std::string(params.default_value);
}

std::string language_top_label(const Config& config, const LanguageMenuParams& params,
                               Variant variant) {
    std::string value = current_language_value(config, params);
    // Only the output menu treats an empty value as its default ("no translation").
    bool is_default =
        value == params.default_code || (params.default_code == "off" && value.empty());
    std::string shown =
        is_default ? std::string(params.default_label) : language_label(value, variant);
    return std::string(params.title) + shown;
}

std::vector<std::string> effective_pinned(const Config& config, std::string_view pinned_key) {
    std::vector<std::string> stored = languages::DEFAULT_PINNED();
    if (config.contains(pinned_key) && config.get(pinned_key).is_array())
        stored = config.get_string_list(pinned_key);
    // Only a missing "en" is inserted. A stored ["de", "en"] keeps "de" first, while ["de", "de"]
    // becomes ["en", "de"] once the duplicate is dropped.
    if (std::find(stored.begin(), stored.end(), "en") == stored.end())
        stored.insert(stored.begin(), "en");
    std::vector<std::string> pinned;
    for (const auto& code : stored) {
        // A hand-edited settings file can hold codes the catalogue lacks; they are left out of the
        // menu but stay in the Config.
        if (!languages::is_valid_code(code))
            continue;
        if (std::find(pinned.begin(), pinned.end(), code) != pinned.end())
            continue;  // a code stored twice is listed once
        pinned.push_back(code);
    }
    return pinned;
}

std::vector<MenuEntry> language_submenu(const Config& config, const LanguageMenuParams& params,
                                        Variant variant) {
    const std::string current = current_language_value(config, params);
    const std::string key(params.config_key);
    auto select = [&](std::string_view code) {
        return MenuAction{ActionKind::SelectLanguage, key, std::string(code), {}, -1};
    };

    std::vector<MenuEntry> entries;
    // This must stay the same test as in language_top_label, or the title could say "Off" while no
    // row is ticked.
    bool default_checked =
        current == params.default_code || (params.default_code == "off" && current.empty());
    entries.push_back(MenuEntry::item(checked_label(params.default_label, default_checked, variant),
                                      select(params.default_code)));
    entries.push_back(MenuEntry::make_separator());

    const std::vector<std::string> pinned = effective_pinned(config, params.pinned_key);
    for (const auto& code : pinned) {
        entries.push_back(MenuEntry::item(
            checked_label(language_label(code, variant), code == current, variant), select(code)));
    }
    entries.push_back(MenuEntry::make_separator());

    std::vector<MenuEntry> all;
    // The filtered list shown above is passed on, not the stored one, so both sections work from
    // the same set of pinned codes.
    for (const auto& lang : languages::sorted_all(pinned)) {
        all.push_back(MenuEntry::item(
            checked_label(language_label(lang.code, variant), lang.code == current, variant),
            select(lang.code)));
    }
    entries.push_back(MenuEntry::submenu("All languages", std::move(all)));
    // The action carries the pinned-list key rather than the language key, which tells the dialog
    // which of the two lists to edit.
    entries.push_back(MenuEntry::item(
        "Pin languages\xE2\x80\xA6",
        MenuAction{ActionKind::OpenPinDialog, std::string(params.pinned_key), {}, {}, -1}));
    return entries;
}

}  // namespace quillet::tray
