#pragma once
// The pin dialogs' rules, apart from any toolkit: which catalogue rows there are and which
// are ticked, which rows a search shows, and the list that Save stores. The Qt dialog only
// draws these rows and forwards the user's clicks and typing.
//
// Threading: PinSelection is a plain value owned by one dialog on one thread. The free
// functions are pure, except save_pinned, which writes the shared Config (safe from any
// thread) and the settings file (serialised by save_config_key).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/config.h"

namespace quillet::tray {

inline constexpr std::string_view PINNED_INPUT_KEY = "pinned_input_languages";
inline constexpr std::string_view PINNED_OUTPUT_KEY = "pinned_output_languages";

// The three lines above the search field of the dialog.
inline constexpr std::string_view PIN_DIALOG_TEXT =
    "Check the languages you want at the top of the menu.\n"
    "English is always pinned. Unchecked languages are still\n"
    "available via 'All languages \u25B8'.";

// "Pin input languages" for the input key, "Pin output languages" for any other key.
std::string pin_dialog_title(std::string_view pinned_key);

// The stored list under a pinned key; the list holding "en" when the key is absent or not
// a list. Non-text members are skipped.
std::vector<std::string> stored_pinned(const Config& config, std::string_view pinned_key);

// Trimmed and lower-cased search text.
std::string normalize_query(std::string_view text);

// Lower case for the scripts the catalogue's names use with case (Latin, Greek, Cyrillic,
// Armenian); other characters are kept as they are.
std::string to_lower_utf8(std::string_view s);

struct PinRow {
    std::string code;
    std::string native_name;
    std::string english_name;
    bool checked = false;
    bool enabled = true;  // false for English, which is always pinned
};

// One row per catalogue record, in catalogue order, with its check state.
class PinSelection {
  public:
    explicit PinSelection(const std::vector<std::string>& stored);

    const std::vector<PinRow>& rows() const { return rows_; }
    // Ticks or clears a row; a disabled row and an unknown code are left alone. Answers
    // the row's state afterwards (false for an unknown code).
    bool set_checked(std::string_view code, bool checked);
    bool is_checked(std::string_view code) const;

    // Indices of the rows a search shows, in catalogue order: every row for an empty
    // query, else the rows whose lower-cased native name, lower-cased English name or code
    // contains the normalised query. Hidden rows keep their state.
    std::vector<std::size_t> visible_rows(std::string_view query) const;

    // What Save stores: "en" first, then every other ticked row in catalogue order, shown
    // or hidden.
    std::vector<std::string> saved_list() const;

  private:
    std::vector<PinRow> rows_;
};

// Whether a row matches an already-normalised query.
bool row_matches(const PinRow& row, std::string_view normalized_query);

// Writes the list into the shared Config in place, persists that key and logs
// key + " updated: " + the list. Answers whether the file was written.
bool save_pinned(Config& config, std::string_view pinned_key, const std::vector<std::string>& list,
                 const std::optional<std::filesystem::path>& config_path = std::nullopt);

}  // namespace quillet::tray
