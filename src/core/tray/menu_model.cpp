/*
 * Turns a MenuInputs snapshot into a tree of MenuEntry values, and applies the setting changes
 * that menu clicks ask for. build_menu assembles the tree from top to bottom, taking the language
 * parts from the language menu functions and the history part from history_submenu. Entries hold
 * copies of their labels and action data, so the finished tree does not depend on the inputs
 * staying alive. The setters change the Config first and the file second, and a menu built earlier
 * does not follow such a change: it has to be built again.
 */
#include "core/tray/menu_model.h"

#include "core/dictation/tray_status.h"
#include "core/tray/language_menu.h"
#include "core/util/logging.h"

namespace quillet::tray {
namespace {

// The UTF-8 bytes of U+2026. Some entries in build_menu append it directly and so look the same in
// both menu forms; the others go through dialog_label.
constexpr const char* ELLIPSIS = "\xE2\x80\xA6";

// Windows spells the dialog entries with the ellipsis character, macOS with three stops.
std::string dialog_label(std::string_view text, Variant variant) {
    return std::string(text) + (variant == Variant::MacOS ? "..." : ELLIPSIS);
}

MenuAction act(ActionKind kind) {
    return MenuAction{kind, {}, {}, {}, -1};
}

// Dialogs that come with later versions of the tray are listed but cannot be clicked yet.
MenuEntry later(std::string label, ActionKind kind) {
    // The entry keeps its real action kind although it is disabled, so enabling it later needs
    // only a switch to MenuEntry::item.
    return MenuEntry::item(std::move(label), act(kind), false);
}

}  // namespace

Variant variant_for(OsKind os) {
    return os == OsKind::MacOS ? Variant::MacOS : Variant::Windows;
}

MenuEntry MenuEntry::make_separator() {
    MenuEntry e;
    e.separator = true;
    // Disabled as well, so code that looks only at `enabled` does not take a separator for
    // something to click.
    e.enabled = false;
    return e;
}

MenuEntry MenuEntry::item(std::string label, MenuAction action, bool enabled) {
    MenuEntry e;
    e.label = std::move(label);
    e.action = std::move(action);
    e.enabled = enabled;
    return e;
}

// The action stays None, as the entry only opens its children. With an empty list is_submenu() is
// false and the result is an ordinary enabled entry that does nothing.
MenuEntry MenuEntry::submenu(std::string label, std::vector<MenuEntry> children) {
    MenuEntry e;
    e.label = std::move(label);
    e.children = std::move(children);
    return e;
}

// The label shows the present state, not what a click would do. The state comes from the Config
// and the name from the template records, so an active id without a usable record still reads as
// on.
std::string template_toggle_label(const Config& config, const Json& templates) {
    if (!config.get_bool("templates_enabled", true))
        return "  \xE2\x9C\x97 Custom Prompt Off";
    const std::string active = config.get_string("active_template_id", "default");
    if (templates.is_array()) {
        for (const auto& t : templates) {
            // The order of these tests matters: "id" is read only once the record is known to be
            // an object that has it, and converted only once it is known to be a string. A
            // malformed record is passed over instead of throwing.
            if (!t.is_object() || !t.contains("id") || !t["id"].is_string() ||
                t["id"].get<std::string>() != active)
                continue;
            if (t.contains("name") && t["name"].is_string() &&
                !t["name"].get<std::string>().empty())
                return "  \xE2\x9C\x93 " + t["name"].get<std::string>();
            // The first record with the active id decides. If it has no usable name, later records
            // with the same id are not tried and the general label below is used.
            break;
        }
    }
    return "  \xE2\x9C\x93 Custom Prompt On";
}

std::vector<MenuEntry> history_submenu(const std::vector<HistoryItem>& history, Variant variant) {
    std::vector<MenuEntry> entries;
    // A disabled placeholder keeps the list non-empty, so "Recent Dictations" still counts as a
    // submenu and opens.
    if (history.empty()) {
        std::string empty = "(empty \xE2\x80\x94 start dictating)";
        if (variant == Variant::MacOS)
            empty = "  " + empty;
        entries.push_back(MenuEntry::item(std::move(empty), act(ActionKind::None), false));
        return entries;
    }
    for (size_t i = 0; i < history.size(); ++i) {
        // The action takes its own copy of the raw text, so a click replays the row the user saw
        // even if newer dictations have shifted the positions since the menu was built.
        entries.push_back(MenuEntry::item(
            history[i].preview,
            MenuAction{
                ActionKind::ReplayHistory, {}, {}, history[i].raw_text, static_cast<int>(i)}));
    }
    entries.push_back(MenuEntry::make_separator());
    entries.push_back(MenuEntry::item("Clear all", act(ActionKind::ClearHistory)));
    return entries;
}

// The order of the push_back calls is the order on screen. The Windows form starts with four extra
// entries, "About" among them, while the macOS form puts "About" just above "Restart".
std::vector<MenuEntry> build_menu(const MenuInputs& in) {
    const Variant v = in.variant;
    const bool mac = v == Variant::MacOS;
    const std::string about = "About Quillet v" + in.version;
    std::vector<MenuEntry> menu;

    if (!mac) {
        menu.push_back(later(about, ActionKind::About));
        menu.push_back(later(std::string("Privacy Audit") + ELLIPSIS, ActionKind::PrivacyAudit));
        menu.push_back(
            later(std::string("Pair Phone Companion") + ELLIPSIS, ActionKind::PairPhone));
        menu.push_back(later("Rotate Companion Token", ActionKind::RotateToken));
    }
    // The status line is for reading only, hence disabled and without an action.
    menu.push_back(MenuEntry::item(std::string(dictation::status_label(in.status_state)),
                                   act(ActionKind::None), false));
    menu.push_back(MenuEntry::make_separator());

    // The warning and its separator are added together, so with nothing missing no double
    // separator appears.
    if (mac && !in.missing_permissions.empty()) {
        std::string missing;
        // The joiner is skipped while `missing` is still empty: "Accessibility" and "Input
        // Monitoring" become "Accessibility + Input Monitoring".
        for (const auto& name : in.missing_permissions)
            missing += (missing.empty() ? "" : " + ") + name;
        menu.push_back(later("\xE2\x9A\xA0 " + missing + " blocked \xE2\x80\x94 click to fix",
                             ActionKind::PermissionRepair));
        menu.push_back(MenuEntry::make_separator());
    }

    menu.push_back(MenuEntry::item(dialog_label("Groq API Key", v), act(ActionKind::ApiKey)));
    menu.push_back(MenuEntry::item(dialog_label("Custom Words", v), act(ActionKind::CustomWords)));
    menu.push_back(later(dialog_label("Custom Prompt", v), ActionKind::CustomPrompt));
    menu.push_back(
        later(std::string("Local mode settings") + ELLIPSIS, ActionKind::LocalModeSettings));
    menu.push_back(
        later(std::string("Procedure Defaults") + ELLIPSIS, ActionKind::ProcedureDefaults));
    menu.push_back(MenuEntry::item(template_toggle_label(in.config, in.templates),
                                   act(ActionKind::ToggleTemplates)));
    menu.push_back(MenuEntry::submenu(language_top_label(in.config, speak_in_params(), v),
                                      language_submenu(in.config, speak_in_params(), v)));
    menu.push_back(MenuEntry::submenu(language_top_label(in.config, translate_to_params(), v),
                                      language_submenu(in.config, translate_to_params(), v)));
    // With history switched off the entry is left out altogether, even if `history` still holds
    // items.
    if (in.config.get_bool("history_enabled", true))
        menu.push_back(MenuEntry::submenu("Recent Dictations", history_submenu(in.history, v)));
    menu.push_back(MenuEntry::make_separator());

    if (mac)
        menu.push_back(later(about, ActionKind::About));
    menu.push_back(MenuEntry::item("Restart", act(ActionKind::Restart)));
    menu.push_back(MenuEntry::item("Quit", act(ActionKind::Quit)));
    return menu;
}

// An entry is tested before its children, and its children before its next sibling, so the first
// of several equal labels in display order wins. The pointer leads into the caller's tree and
// dangles once that tree is changed or destroyed.
const MenuEntry* find_entry(const std::vector<MenuEntry>& menu, std::string_view label) {
    for (const auto& e : menu) {
        if (!e.separator && e.label == label)
            return &e;
        if (const MenuEntry* inner = find_entry(e.children, label))
            return inner;
    }
    return nullptr;
}

bool select_language(Config& config, const std::string& key, const std::string& code,
                     const std::optional<std::filesystem::path>& config_path) {
    // Memory comes before the file, so the choice takes effect even when the write fails; the
    // caller learns of that failure only from the result.
    config.set(key, code);
    bool saved = save_config_key(key, code, config_path);
    logging::get("tray")->info("{} set to: {}", key, code);
    return saved;
}

bool toggle_templates(Config& config, const std::optional<std::filesystem::path>& config_path) {
    // An absent key reads as true here, as it does in the menu and in the replay, so the first
    // toggle on fresh settings stores false.
    const bool enabled = !config.get_bool("templates_enabled", true);
    config.set("templates_enabled", enabled);
    bool saved = save_config_key("templates_enabled", enabled, config_path);
    logging::get("tray")->info("Custom prompt {}", enabled ? "enabled" : "disabled");
    return saved;
}

// The message describes the state after a setter here returned false: the new value is in the
// Config, the file was not written.
void alert_setting_not_saved(DesktopShell& shell, const std::string& title) {
    shell.alert_detached(title,
                         "The change is in use now, but it could not be written to the settings "
                         "file, so it will be lost when Quillet quits. See the log for details.");
}

}  // namespace quillet::tray
