#pragma once
// wchar_t strings of the Win32 API <-> the program's UTF-8, through the tested core
// conversion (wchar_t is UTF-16 on Windows). Values are copied, never reinterpreted.
#include <string>
#include <string_view>

#include "core/util/utf16.h"

namespace quillet::windows {

inline std::string to_utf8(const wchar_t* text, std::size_t length) {
    return text::utf16_to_utf8(std::u16string(text, text + length));
}

inline std::wstring to_wide(std::string_view utf8) {
    std::u16string wide = text::utf8_to_utf16(utf8);
    return std::wstring(wide.begin(), wide.end());
}

}  // namespace quillet::windows
