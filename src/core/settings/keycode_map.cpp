// The hotkey tables of the three systems: each key name's code on Windows (virtual-key),
// macOS (virtual keycode) and Linux (input event code), and which of them are modifiers.
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "core/settings/config.h"

namespace quillet {
namespace {

struct KeyRow {
    const char* name;
    unsigned windows;
    unsigned macos;
    unsigned linux_code;  // Linux input event code (X keycode - 8)
};

// f1..f20 on macOS follow the Apple keyboard layout, hence the irregular codes.
const KeyRow KEY_ROWS[] = {
    {"ctrl_l", 162, 59, 29},  {"ctrl_r", 163, 62, 97}, {"shift_l", 160, 56, 42},
    {"shift_r", 161, 60, 54}, {"alt_l", 164, 58, 56},  {"alt_r", 165, 61, 100},
    {"cmd_l", 91, 55, 125},   {"cmd_r", 92, 54, 126},  {"caps_lock", 20, 57, 58},
    {"tab", 9, 48, 15},       {"space", 32, 49, 57},   {"f1", 112, 122, 59},
    {"f2", 113, 120, 60},     {"f3", 114, 99, 61},     {"f4", 115, 118, 62},
    {"f5", 116, 96, 63},      {"f6", 117, 97, 64},     {"f7", 118, 98, 65},
    {"f8", 119, 100, 66},     {"f9", 120, 101, 67},    {"f10", 121, 109, 68},
    {"f11", 122, 103, 87},    {"f12", 123, 111, 88},   {"f13", 124, 105, 183},
    {"f14", 125, 107, 184},   {"f15", 126, 113, 185},  {"f16", 127, 106, 186},
    {"f17", 128, 64, 187},    {"f18", 129, 79, 188},   {"f19", 130, 80, 189},
    {"f20", 131, 90, 190},
};

const std::pair<const char*, const char*> ALIASES[] = {
    {"ctrl", "ctrl_l"}, {"shift", "shift_l"}, {"alt", "alt_l"}, {"cmd", "cmd_l"}};

const char* const MODIFIER_NAMES[] = {"ctrl_l", "ctrl_r", "shift_l", "shift_r",  "alt_l",
                                      "alt_r",  "cmd_l",  "cmd_r",   "caps_lock"};

unsigned code_for(const KeyRow& row, OsKind os) {
    switch (os) {
        case OsKind::Windows:
            return row.windows;
        case OsKind::MacOS:
            return row.macos;
        case OsKind::Linux:
            return row.linux_code;
    }
    return row.linux_code;
}

std::map<std::string, unsigned> build_map(OsKind os) {
    std::map<std::string, unsigned> map;
    for (const auto& row : KEY_ROWS)
        map[row.name] = code_for(row, os);
    for (const auto& [alias, target] : ALIASES)
        map[alias] = map.at(target);
    return map;
}

std::set<unsigned> build_modifiers(OsKind os) {
    std::set<unsigned> codes;
    auto map = build_map(os);
    for (const char* name : MODIFIER_NAMES)
        codes.insert(map.at(name));
    return codes;
}

// Where a system's table sits in the per-system arrays below.
std::size_t table_index(OsKind os) {
    switch (os) {
        case OsKind::Linux:
            return 0;
        case OsKind::MacOS:
            return 1;
        case OsKind::Windows:
            return 2;
    }
    return 0;
}

}  // namespace

const std::map<std::string, unsigned>& KEYCODE_MAP(OsKind os) {
    // Immutable tables, built once on first use (thread-safe static initialisation).
    static const std::map<std::string, unsigned> tables[] = {
        build_map(OsKind::Linux), build_map(OsKind::MacOS), build_map(OsKind::Windows)};
    return tables[table_index(os)];
}

const std::set<unsigned>& MODIFIER_KEYCODES(OsKind os) {
    static const std::set<unsigned> tables[] = {build_modifiers(OsKind::Linux),
                                                build_modifiers(OsKind::MacOS),
                                                build_modifiers(OsKind::Windows)};
    return tables[table_index(os)];
}

}  // namespace quillet
