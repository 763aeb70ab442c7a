#pragma once
// UTF-8 <-> UTF-16, for the system interfaces that speak UTF-16 (the Windows clipboard,
// window titles and file names). Broken input never throws: each invalid UTF-8 sequence or
// unpaired surrogate becomes U+FFFD, so a clipboard holding odd bytes still round-trips
// everything that was valid.
//
// Threading: pure functions.
#include <string>
#include <string_view>

namespace quillet::text {

std::u16string utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view utf16);

}  // namespace quillet::text
