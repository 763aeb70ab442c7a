#pragma once
// The small harness of the Windows check programs (GoogleTest is not packaged for MinGW):
// plain assertions that count failures, file helpers, and a runner that keeps one part's
// unexpected error from hiding the others' results. Single-threaded; header-only.
#include <windows.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quillet::windows_check {

inline int failures = 0;

inline void check(bool ok, const char* what, int line, const std::string& detail = {}) {
    if (ok)
        return;
    ++failures;
    std::printf("FAILED line %d: %s %s\n", line, what, detail.c_str());
}

#define CHECK(cond) ::quillet::windows_check::check((cond), #cond, __LINE__)
#define CHECK_EQ(a, b) \
    ::quillet::windows_check::check((a) == (b), #a " == " #b, __LINE__, "(got " + std::string(a) + ")")

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spill(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// The message of the E that `f` throws, or "(no error)".
template <class E, class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "(no error)";
}

inline bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// Runs each part with a fresh folder under the system's temporary folder, removed after;
// prints the verdict and returns the process's exit status.
inline int run_parts(
    const std::vector<std::pair<const char*, std::function<void(const std::filesystem::path&)>>>&
        parts) {
    namespace fs = std::filesystem;
    wchar_t temp[MAX_PATH + 1];
    fs::path base(std::wstring(temp, ::GetTempPathW(MAX_PATH + 1, temp)));
    int index = 0;
    for (const auto& [name, part] : parts) {
        fs::path dir = base / ("quillet-check-" + std::to_string(::GetCurrentProcessId()) + "-" +
                               std::to_string(index++));
        fs::create_directories(dir);
        try {
            part(dir);
        } catch (const std::exception& e) {
            ++failures;
            std::printf("FAILED %s: unexpected error: %s\n", name, e.what());
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::printf("%s: %d failure(s)\n", failures ? "FAILED" : "passed", failures);
    return failures ? 1 : 0;
}

}  // namespace quillet::windows_check
