#pragma once
// The tray menu as plain data: what every platform's tray draws, built afresh from the shared
// Config each time the menu is shown or refreshed. Nothing here touches a widget, so the
// whole menu (labels, order, enabled state, submenus) is tested as a table.
//
// Threading: every function is pure over its inputs and safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/config.h"
#include "core/shell/desktop_shell.h"
#include "core/util/os_kind.h"

namespace quillet::tray {

// The two menu forms; Linux draws the Windows one.
enum class Variant { MacOS, Windows };
Variant variant_for(OsKind os);

// What a click on an entry asks the tray to do.
enum class ActionKind {
    None,
    About,
    PrivacyAudit,
    PairPhone,
    RotateToken,
    PermissionRepair,
    ApiKey,
    CustomWords,
    CustomPrompt,
    LocalModeSettings,
    ProcedureDefaults,
    ToggleTemplates,
    SelectLanguage,  // key = config key, code = the language code
    OpenPinDialog,   // key = pinned-list config key
    ReplayHistory,   // text = the raw text to send again, index = position, newest first
    ClearHistory,
    Restart,
    Quit,
};

struct MenuAction {
    ActionKind kind = ActionKind::None;
    std::string key;
    std::string code;
    std::string text;
    int index = -1;

    bool operator==(const MenuAction&) const = default;
};

struct MenuEntry {
    std::string label;
    bool enabled = true;
    bool separator = false;
    MenuAction action;
    std::vector<MenuEntry> children;  // non-empty: this entry opens a submenu

    bool is_submenu() const { return !children.empty(); }
    static MenuEntry make_separator();
    static MenuEntry item(std::string label, MenuAction action, bool enabled = true);
    static MenuEntry submenu(std::string label, std::vector<MenuEntry> children);
};

// One row of "Recent Dictations", newest first.
struct HistoryItem {
    std::string preview;   // History::format_preview of the record
    std::string raw_text;  // what a replay sends again
};

struct MenuInputs {
    explicit MenuInputs(const Config& c) : config(c) {}

    const Config& config;
    // load_templates(): a JSON array of template records (anything else counts as none).
    Json templates = Json::array();
    std::vector<HistoryItem> history;
    std::string_view status_state;  // STATE_IDLE, STATE_RECORDING or STATE_TRANSCRIBING
    std::string version;            // "2.0.2"
    Variant variant = Variant::Windows;
    // macOS only: the missing grants in order ("Accessibility", "Input Monitoring"); empty
    // when both are granted or the check failed.
    std::vector<std::string> missing_permissions;
};

// The whole menu, top to bottom.
std::vector<MenuEntry> build_menu(const MenuInputs& in);

// The template toggle's label: "  ✓ <active template name>", "  ✓ Custom Prompt On" when the
// active id names no template (or one without a name), "  ✗ Custom Prompt Off" when off.
std::string template_toggle_label(const Config& config, const Json& templates);

// "Recent Dictations"' children: the empty entry, or one entry per item then "Clear all".
std::vector<MenuEntry> history_submenu(const std::vector<HistoryItem>& history, Variant variant);

// The first entry, depth first through the submenus, with exactly this label; nullptr when
// none.
const MenuEntry* find_entry(const std::vector<MenuEntry>& menu, std::string_view label);

// Actions on the settings the menu changes. Each writes the shared Config in place and then
// persists that one key to `config_path` with save_config_key; the result says whether the
// file was written (the in-memory value changes either way, so the next dictation uses it).
bool select_language(Config& config, const std::string& key, const std::string& code,
                     const std::optional<std::filesystem::path>& config_path);
bool toggle_templates(Config& config, const std::optional<std::filesystem::path>& config_path);
// Tells the user, without waiting for them, that the choice titled `title` ("Language")
// applies now but was not written to the settings file and will be lost at quit.
void alert_setting_not_saved(DesktopShell& shell, const std::string& title);

}  // namespace quillet::tray
