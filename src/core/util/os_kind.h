#pragma once
// Which operating system's rules apply. Chosen once at start-up from the build target;
// passed explicitly to the pure functions (paths, key tables) so all three are testable here.
namespace quillet {

enum class OsKind { Linux, MacOS, Windows };

// The system this binary was built for.
constexpr OsKind host_os() {
#if defined(_WIN32)
    return OsKind::Windows;
#elif defined(__APPLE__)
    return OsKind::MacOS;
#else
    return OsKind::Linux;
#endif
}

}  // namespace quillet
