#pragma once
// Text the system hands us, in UTF-8 like every other text of the program: wide strings
// (environment values) and the system's error texts. std::system_category().message()
// gives the latter in the ANSI code page, so on a French or Russian Windows the log and the
// dialogs would show "Accès refusé" as broken bytes.
//
// Threading: any thread. Header-only and free of the core, so the system-call library below
// the core can use it too (the core's own conversion is in platform/windows/wide_text.h).
#include <windows.h>

#include <cstddef>
#include <string>

namespace quillet::windows {

inline std::string utf8_from_wide(const wchar_t* text, std::size_t length) {
    std::string utf8;
    if (length == 0)
        return utf8;
    int size = static_cast<int>(length);
    int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
        utf8.resize(static_cast<std::size_t>(bytes));
        ::WideCharToMultiByte(CP_UTF8, 0, text, size, utf8.data(), bytes, nullptr, nullptr);
    }
    return utf8;
}

inline std::string error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // The system's texts end in a full stop and a line end; ours follow a colon mid-sentence.
    while (length > 0 && (buffer[length - 1] == L'\n' || buffer[length - 1] == L'\r' ||
                          buffer[length - 1] == L' ' || buffer[length - 1] == L'.'))
        --length;
    std::string text = length > 0 ? utf8_from_wide(buffer, length) : std::string();
    if (buffer)
        ::LocalFree(buffer);
    return text.empty() ? "error " + std::to_string(code) : text;
}

}  // namespace quillet::windows
