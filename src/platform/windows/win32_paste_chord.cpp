#include "platform/windows/win32_paste_chord.h"

#include <windows.h>

#include <string>
#include <vector>

#include "core/input/windows_keys.h"

namespace quillet::windows {
namespace {

// Unassigned in every layout: programs see a key that means nothing.
constexpr unsigned MASK_VK = 0xE8;

}  // namespace

void SendInputChord::wait_until_chord_safe() {
    paste::wait_until_modifiers_released(
        [] {
            for (int vk : {VK_SHIFT, VK_MENU, VK_LWIN, VK_RWIN}) {
                if (windows_keys::async_state_down(GetAsyncKeyState(vk))) return true;
            }
            return false;
        },
        system_clock());
}

void SendInputChord::send(PasteChord chord) {
    wait_until_chord_safe();  // again: a key may have gone down since the paste began
    std::vector<paste::KeyStroke> strokes = paste::windows_chord_strokes(chord);
    std::vector<INPUT> inputs(strokes.size());
    for (std::size_t i = 0; i < strokes.size(); ++i) {
        inputs[i].type = INPUT_KEYBOARD;
        inputs[i].ki.wVk = static_cast<WORD>(strokes[i].vk);
        inputs[i].ki.wScan = static_cast<WORD>(MapVirtualKeyW(strokes[i].vk, MAPVK_VK_TO_VSC));
        inputs[i].ki.dwFlags = strokes[i].down ? 0 : KEYEVENTF_KEYUP;
    }
    std::vector<SelfInjectionGuard::KeyEvent> ours;
    for (const auto& stroke : strokes)
        ours.push_back({static_cast<unsigned>(stroke.vk), stroke.down});
    SelfInjectionGuard::Window window(guard_, ours);
    UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    if (sent != inputs.size()) {
        const DWORD error = GetLastError();
        // Keys that went down come up again, or Ctrl would stay held for the user's next keys.
        for (const auto& up : paste::strokes_to_release(strokes, sent)) {
            INPUT input{};
            input.type = INPUT_KEYBOARD;
            input.ki.wVk = static_cast<WORD>(up.vk);
            input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(up.vk, MAPVK_VK_TO_VSC));
            input.ki.dwFlags = KEYEVENTF_KEYUP;
            SendInput(1, &input, sizeof(INPUT));
        }
        throw PasteError("Could not send the paste shortcut (Windows error " +
                         std::to_string(error) + "); the text is on the clipboard");
    }
}

void SendInputChord::mask_modifier_tap() {
    INPUT inputs[2] = {};
    for (int i = 0; i < 2; ++i) {
        inputs[i].type = INPUT_KEYBOARD;
        inputs[i].ki.wVk = static_cast<WORD>(MASK_VK);
        inputs[i].ki.dwFlags = i == 0 ? 0 : KEYEVENTF_KEYUP;
    }
    SelfInjectionGuard::Window window(guard_, {{MASK_VK, true}, {MASK_VK, false}});
    if (SendInput(2, inputs, sizeof(INPUT)) != 2) {
        throw PasteError("Could not send the key that keeps the hotkey from opening a menu "
                         "(Windows error " + std::to_string(GetLastError()) + ")");
    }
}

}  // namespace quillet::windows
