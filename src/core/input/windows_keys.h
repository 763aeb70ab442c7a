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

namespace quillet {
class SelfInjectionGuard;
}

namespace quillet::windows_keys {

// WM_KEYDOWN and WM_SYSKEYDOWN (Alt held, or F10) -> true; WM_KEYUP and WM_SYSKEYUP ->
// false; any other message -> nullopt (not a key event).
std::optional<bool> key_direction(unsigned message);

// GetAsyncKeyState's result: the key is down now when the most significant bit is set (the
// low bit only says it was pressed since an earlier call, by any program).
bool async_state_down(short state);

// Whether a key event the low-level hook saw goes on to the hotkey listener. Two kinds do
// not: our own injected paste chord, claimed from `guard` (may be null); and the left Ctrl
// that Windows invents, with scan code 0x21D, in front of every Right Alt press (and its
// repeats and release) on layouts where Right Alt is AltGr. The user never pressed that Ctrl,
// yet as "another key" it would break a lock the Right Alt hotkey has just turned on, or
// stop a locked recording before the Right Alt press that was meant to stop it records anew.
bool reaches_listener(unsigned vk, unsigned scan_code, bool down, bool injected,
                      SelfInjectionGuard* guard);

// Virtual-key code -> the name the hook reports ("right alt"), for every key of the
// Windows hotkey table; HotkeyListener's `names`.
const std::map<unsigned, std::string>& VK_TO_KB_NAME();

}  // namespace quillet::windows_keys
