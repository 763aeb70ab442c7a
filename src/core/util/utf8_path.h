#pragma once
// A path from a UTF-8 string, the program's text encoding. The narrow constructor of
// std::filesystem::path reads the system's narrow encoding, which on Windows is the ANSI
// code page, not UTF-8: "Jürgen" in UTF-8 would become "JÃ¼rgen". Going through char8_t
// reads UTF-8 on every system; on Linux and macOS the bytes are the same either way.
//
// Threading: a pure function.
#include <filesystem>
#include <string>
#include <string_view>

namespace quillet {

inline std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace quillet
