#pragma once
// What the Windows members read from the system, turned into the core's terms: the
// low-level keyboard hook's message into key down or up, GetAsyncKeyState's answer into
// "physically down", and the hotkey table's virtual-key codes into the names the hook
// reports. The members only make the calls; these decisions are tested here.
//
// Threading: pure functions (the name table is built once, thread-safely).
#include <map>
#include <optional>
#include <string>

namespace quillet::windows_keys {

// WM_KEYDOWN and WM_SYSKEYDOWN (Alt held, or F10) -> true; WM_KEYUP and WM_SYSKEYUP ->
// false; any other message -> nullopt (not a key event).
std::optional<bool> key_direction(unsigned message);

// GetAsyncKeyState's result: the key is down now when the most significant bit is set (the
// low bit only says it was pressed since an earlier call, by any program).
bool async_state_down(short state);

// Virtual-key code -> the name the hook reports ("right alt"), for every key of the
// Windows hotkey table; HotkeyListener's `names`.
const std::map<unsigned, std::string>& VK_TO_KB_NAME();

}  // namespace quillet::windows_keys
