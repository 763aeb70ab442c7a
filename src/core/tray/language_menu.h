#pragma once
// The "Speak in" and "Translate to" submenus: one construction with five parameters, pinned
// favourites first and the rest of the 99-language catalogue under "All languages".
//
// Threading: pure functions, safe from any thread.
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/config.h"
#include "core/tray/menu_model.h"

namespace quillet::tray {

struct LanguageMenuParams {
    std::string_view config_key;     // "language" / "output_language"
    std::string_view default_value;  // what an absent key means: "en" / "off"
    std::string_view default_code;   // "auto" / "off"
    std::string_view default_label;  // "Auto-detect" / "Off"
    std::string_view pinned_key;     // "pinned_input_languages" / "pinned_output_languages"
    std::string_view title;          // "Speak in: " / "Translate to: "
};

const LanguageMenuParams& speak_in_params();
const LanguageMenuParams& translate_to_params();

// A language's label in this variant: with its flag on macOS, the native name alone on
// Windows; a code outside the catalogue is the bare code.
std::string language_label(std::string_view code, Variant variant);
// "✓ label" / "   label" (Windows), "  ✓ label" / "     label" (macOS).
std::string checked_label(std::string_view label, bool checked, Variant variant);

// The value the submenu treats as current.
std::string current_language_value(const Config& config, const LanguageMenuParams& params);
// "Speak in: Auto-detect", "Speak in: Deutsch", "Translate to: Off", ...
std::string language_top_label(const Config& config, const LanguageMenuParams& params,
                               Variant variant);
// The pinned codes the submenu lists: the stored list (default ["en"]) with "en" put in
// front when missing, codes outside the catalogue skipped, order otherwise kept.
std::vector<std::string> effective_pinned(const Config& config, std::string_view pinned_key);
// The submenu's entries: default, separator, pinned, separator, "All languages", "Pin
// languages…".
std::vector<MenuEntry> language_submenu(const Config& config, const LanguageMenuParams& params,
                                        Variant variant);

}  // namespace quillet::tray
