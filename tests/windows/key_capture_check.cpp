// The Windows keyboard hook and paste chord, run under Wine by scripts/check-windows-members
// --run (Wine passes synthetic input to low-level hooks even without a display): a held
// hotkey reaches the sink as a down and an up, in order, and the keyboard state reports it
// held; our own paste chord, announced to the guard, never reaches the sink, while another
// program's key does.
// sources: src/platform/windows/win32_key_capture.cpp src/platform/windows/win32_paste_chord.cpp src/core/input/windows_keys.cpp src/core/input/self_injection_guard.cpp src/core/delivery/paste.cpp src/core/util/clock.cpp src/core/util/text.cpp src/core/util/logging.cpp src/core/settings/keycode_map.cpp src/core/input/hotkey_listener.cpp src/core/input/key_event_relay.cpp src/platform/windows/system_calls.cpp
#include <windows.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/input/self_injection_guard.h"
#include "core/util/clock.h"
#include "platform/windows/win32_key_capture.h"
#include "platform/windows/win32_paste_chord.h"
#include "windows/check.h"

namespace fs = std::filesystem;
using quillet::SelfInjectionGuard;
using quillet::windows::SendInputChord;
using quillet::windows::Win32KeyboardState;
using quillet::windows::Win32KeyCapture;
using namespace quillet::windows_check;

namespace {

constexpr unsigned RIGHT_ALT = 0xA5;
constexpr unsigned LETTER_A = 0x41;

class Recorder {
  public:
    void add(unsigned code, bool down) {
        std::lock_guard lock(mu_);
        events_.emplace_back(code, down);
    }
    std::vector<std::pair<unsigned, bool>> events() {
        std::lock_guard lock(mu_);
        return events_;
    }

  private:
    std::mutex mu_;
    std::vector<std::pair<unsigned, bool>> events_;
};

void key(unsigned vk, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = static_cast<WORD>(vk);
    input.ki.wScan = static_cast<WORD>(::MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = (down ? 0 : KEYEVENTF_KEYUP) | (vk == RIGHT_ALT ? KEYEVENTF_EXTENDEDKEY : 0);
    ::SendInput(1, &input, sizeof input);
}

// Synthetic input reaches the hook through the system's queue: wait until `count` events
// have arrived (at most 10 s, for a loaded machine), then a little longer, so that an event
// that should not have come has the chance to show.
void wait_for(Recorder& seen, std::size_t count) {
    for (int i = 0; i < 1000 && seen.events().size() < count; ++i)
        ::Sleep(10);
    ::Sleep(150);
}

std::string describe(const std::vector<std::pair<unsigned, bool>>& events) {
    std::string out;
    for (const auto& [code, down] : events)
        out += std::to_string(code) + (down ? "v " : "^ ");
    return out;
}

void hotkey_and_chord(const fs::path&) {
    SelfInjectionGuard guard(quillet::system_clock());
    Win32KeyCapture capture(&guard);
    Recorder seen;
    std::string error;
    CHECK(capture.start([&](unsigned code, bool down) { seen.add(code, down); }, &error));
    ::Sleep(300);  // under Wine, input sent before the hook thread first waited was lost

    key(RIGHT_ALT, true);
    wait_for(seen, 1);
    bool known = false;
    CHECK(Win32KeyboardState().is_down(RIGHT_ALT, &known) && known);
    key(RIGHT_ALT, false);
    wait_for(seen, 2);
    using Events = std::vector<std::pair<unsigned, bool>>;
    CHECK_EQ(describe(seen.events()), describe(Events{{RIGHT_ALT, true}, {RIGHT_ALT, false}}));

    // Our chord and our menu mask are announced to the guard and dropped; a key of another
    // program is not.
    SendInputChord chord(&guard);
    chord.send(quillet::PasteChord::CtrlV);
    chord.mask_modifier_tap();
    key(LETTER_A, true);
    key(LETTER_A, false);
    wait_for(seen, 4);
    CHECK_EQ(describe(seen.events()),
             describe(Events{{RIGHT_ALT, true}, {RIGHT_ALT, false}, {LETTER_A, true}, {LETTER_A, false}}));
    capture.stop();
}

// A key handler that takes its time (the hotkey's handler reopening a dead microphone
// stream) must not hold up the hook: Windows removes a low-level hook that keeps it waiting
// past LowLevelHooksTimeout, silently, and the desktop's typing stalls until then. The key
// state changes only once the hook chain has let the event through, so it shows whether the
// hook waited for the handler.
void slow_handler(const fs::path&) {
    Win32KeyCapture capture;
    Recorder seen;
    HANDLE go_on = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::string error;
    CHECK(capture.start(
        [&](unsigned code, bool down) {
            if (seen.events().empty())
                ::WaitForSingleObject(go_on, 10000);
            seen.add(code, down);
        },
        &error));
    ::Sleep(300);

    key(RIGHT_ALT, true);
    bool passed = false;
    for (int i = 0; i < 100 && !passed; ++i) {
        bool known = false;
        passed = Win32KeyboardState().is_down(RIGHT_ALT, &known);
        ::Sleep(10);
    }
    CHECK(passed);
    key(RIGHT_ALT, false);
    key(LETTER_A, true);
    key(LETTER_A, false);
    ::SetEvent(go_on);
    wait_for(seen, 4);
    using Events = std::vector<std::pair<unsigned, bool>>;
    CHECK_EQ(describe(seen.events()), describe(Events{{RIGHT_ALT, true},
                                                      {RIGHT_ALT, false},
                                                      {LETTER_A, true},
                                                      {LETTER_A, false}}));
    capture.stop();
    ::CloseHandle(go_on);
}

}  // namespace

int main() {
    return run_parts({{"hotkey and chord", hotkey_and_chord}, {"slow key handler", slow_handler}});
}
