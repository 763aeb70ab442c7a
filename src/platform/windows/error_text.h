#pragma once
// The system's text for a Win32 error code, in UTF-8 like every other text of the program.
// std::system_category().message() asks for it in the ANSI code page, so on a French or
// Russian Windows the log and the dialogs would show "Accès refusé" as broken bytes.
//
// Threading: any thread. Header-only and free of the core, so the system-call library below
// the core can use it too.
#include <windows.h>

#include <string>

namespace quillet::windows {

inline std::string error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // The system's texts end in a full stop and a line end; ours follow a colon mid-sentence.
    while (length > 0 && (buffer[length - 1] == L'\n' || buffer[length - 1] == L'\r' ||
                          buffer[length - 1] == L' ' || buffer[length - 1] == L'.'))
        --length;
    std::string text;
    if (length > 0) {
        int bytes = ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0,
                                          nullptr, nullptr);
        text.resize(static_cast<std::size_t>(bytes > 0 ? bytes : 0));
        if (bytes > 0)
            ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), bytes,
                                  nullptr, nullptr);
    }
    if (buffer)
        ::LocalFree(buffer);
    return text.empty() ? "error " + std::to_string(code) : text;
}

}  // namespace quillet::windows
