#pragma once
// The few operating-system calls that the core itself makes: durable file writes, private
// directories, the account's home folder, the running executable, local time, process
// environment defaults, thread names and socket addresses. Everything around them (side-file names, what
// to do on failure, path rules, message texts) stays in the core and is the same on every
// system.
//
// Members: linux/system_calls.cpp (POSIX; the macOS form too), windows/system_calls.cpp
// (Win32 and the C runtime). They are built as their own small library below the core,
// because the core links them; so they use nothing of the core but its header-only error
// type.
//
// Threading: every function may be called from any thread, except set_environment_default,
// which changes the process environment and must not race with other environment readers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace quillet::system_calls {

// Creates or empties `path`, writes all of `bytes`, applies `mode` when given (before the
// data, so the file is never readable more widely), and flushes it to the disk. Throws
// quillet::Error naming the step, the path and the system's reason; on failure the file at
// `path` is removed (callers pass a side file of their own). Windows has no mode bits:
// files there take the access rules of their folder, which for the per-user folder under
// %APPDATA% admit only the user, the system and administrators; `mode` is not applied.
void write_file_synced(const std::filesystem::path& path, std::string_view bytes,
                       std::optional<unsigned> mode);

// Renames `from` over `to` in one step, replacing `to` if it exists. Throws quillet::Error
// with the system's reason; `from` is left where it was on failure. On Windows a target that
// another program (a virus scanner, the search indexer, a reader of ours) holds open
// without delete sharing is retried for up to about 0.2 s.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates one directory for per-user data, private to its owner where the system has mode
// bits (0700); on Windows it inherits its parent's rules. An existing directory is left as
// it is and is not an error. Throws std::filesystem::filesystem_error.
void create_private_directory(const std::filesystem::path& dir);

// The account's home folder from the system: the password database, or on Windows the
// USERPROFILE variable (HOMEDRIVE and HOMEPATH when it is unset); empty when unknown.
std::filesystem::path account_home();

// The absolute path of the running program; empty when the system cannot say.
std::filesystem::path running_executable();

// `t` broken down in the local time zone; nullopt when the system cannot represent it.
std::optional<std::tm> local_time(std::time_t t);

// How far the local time zone is east of UTC at `t`, in seconds, summer time included
// (3600 for Paris in winter, 7200 in summer, -18000 for New York in winter); 0 when the
// system cannot say.
long utc_offset_seconds(std::time_t t);

// The value of the environment variable `name` (ASCII) in UTF-8, or nullopt when unset. On
// Windows it is read wide: the narrow environment is in the ANSI code page, which cannot
// spell every folder name (C:\Users\Δημήτρης).
std::optional<std::string> environment_value(std::string_view name);

// Sets the environment variable `name` (ASCII) to `value` unless it is already set, so a
// user's own choice wins.
void set_environment_default(std::string_view name, const std::filesystem::path& value);

// Names the calling thread for debuggers and process monitors (ASCII; the system may keep
// only the first 15 bytes).
void name_this_thread(const std::string& name);

// A socket address in the system's own layout, ready for a bind call.
struct SocketAddress {
    alignas(std::max_align_t) std::array<unsigned char, 128> storage{};
    std::size_t size = 0;
    bool ipv6 = false;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(storage.data()); }
};

// The address for a numeric IPv4 ("127.0.0.1") or IPv6 ("::1") text and a port; nullopt when
// the text is not a numeric address (host names are not looked up).
std::optional<SocketAddress> socket_address(const std::string& numeric_ip, std::uint16_t port);

// The numeric text of a peer's address ("192.168.1.20", "fe80::1", "::ffff:10.0.0.2"), or
// empty when it cannot be formatted.
std::string numeric_host(const sockaddr* address);

}  // namespace quillet::system_calls
