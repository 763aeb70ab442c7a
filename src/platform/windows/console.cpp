/*
 * Adds escape-sequence processing to the console's current output mode, keeping its other flags; a
 * failed change is ignored.
 */
#include "platform/windows/console.h"

#include <windows.h>

namespace quillet::windows {

void enable_ansi_console() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode)) {
        SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}

}  // namespace quillet::windows
