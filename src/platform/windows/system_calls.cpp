// The Win32 and C-runtime form of the core's system calls.
#include "platform/system_calls.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <system_error>

#include "core/util/error.h"
#include "platform/windows/system_text.h"

namespace quillet::system_calls {
namespace fs = std::filesystem;

namespace {

std::string reason(DWORD code) {
    return windows::error_text(code);
}

[[noreturn]] void throw_last_error(const char* what, const fs::path& path, DWORD code) {
    throw Error(std::string(what) + " " + path.string() + ": " + reason(code));
}

// Environment variable names are ASCII, so widening is a plain copy.
std::wstring wide_ascii(std::string_view text) {
    return std::wstring(text.begin(), text.end());
}

}  // namespace

void write_file_synced(const fs::path& path, std::string_view bytes,
                       std::optional<unsigned> /*mode*/) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw_last_error("cannot write", path, ::GetLastError());
    auto fail = [&](const char* what) {
        DWORD code = ::GetLastError();
        ::CloseHandle(file);
        ::DeleteFileW(path.c_str());
        throw_last_error(what, path, code);
    };
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(file, p, chunk, &written, nullptr))
            fail("cannot write");
        p += written;
        left -= written;
    }
    if (!::FlushFileBuffers(file))
        fail("cannot sync");
    if (!::CloseHandle(file)) {
        DWORD code = ::GetLastError();
        ::DeleteFileW(path.c_str());
        throw_last_error("cannot close", path, code);
    }
}

void replace_file(const fs::path& from, const fs::path& to) {
    // A target held open without delete sharing (a scanner, the indexer, a reader of ours)
    // refuses the rename for as long as it is held; such holds are usually brief.
    constexpr int ATTEMPTS = 10;
    for (int attempt = 1;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return;
        DWORD code = ::GetLastError();
        bool held = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
        if (!held || attempt == ATTEMPTS)
            throw_last_error("cannot replace", to, code);
        ::Sleep(20);
    }
}

void create_private_directory(const fs::path& dir) {
    // The new folder inherits the access rules of its parent; under the user's profile
    // (%APPDATA%) those admit only the user, the system and administrators.
    if (!::CreateDirectoryW(dir.c_str(), nullptr)) {
        DWORD code = ::GetLastError();
        if (code != ERROR_ALREADY_EXISTS) {
            throw fs::filesystem_error("cannot create directory", dir,
                                       std::error_code(static_cast<int>(code),
                                                       std::system_category()));
        }
    }
}

fs::path account_home() {
    if (const wchar_t* profile = ::_wgetenv(L"USERPROFILE"); profile && *profile)
        return fs::path(profile);
    const wchar_t* drive = ::_wgetenv(L"HOMEDRIVE");
    const wchar_t* rest = ::_wgetenv(L"HOMEPATH");
    if (drive && rest)
        return fs::path(std::wstring(drive) + rest);
    return {};
}

fs::path running_executable() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(buffer);
        }
        if (buffer.size() >= 32768)
            return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::tm> local_time(std::time_t t) {
    std::tm tm{};
    if (::localtime_s(&tm, &t) != 0)
        return std::nullopt;
    return tm;
}

long utc_offset_seconds(std::time_t t) {
    // The C runtime's _timezone is the standard offset only; the local broken-down time read
    // back as if it were UTC gives the offset in force at `t`, summer time included.
    std::tm tm{};
    if (::localtime_s(&tm, &t) != 0)
        return 0;
    std::time_t as_utc = ::_mkgmtime(&tm);
    return as_utc == static_cast<std::time_t>(-1) ? 0 : static_cast<long>(as_utc - t);
}

std::optional<std::string> environment_value(std::string_view name) {
    const wchar_t* value = ::_wgetenv(wide_ascii(name).c_str());
    if (!value)
        return std::nullopt;
    return windows::utf8_from_wide(value, std::wcslen(value));
}

void set_environment_default(std::string_view name, const fs::path& value) {
    std::wstring wide_name = wide_ascii(name);
    if (const wchar_t* existing = ::_wgetenv(wide_name.c_str()); existing && *existing)
        return;
    ::_wputenv_s(wide_name.c_str(), value.c_str());
}

void name_this_thread(const std::string& name) {
    // SetThreadDescription exists from Windows 10 1607 on and is missing from older import
    // libraries, so it is looked up at run time; without it threads simply stay unnamed.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (!kernel)
        return;
    auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
    if (set)
        set(::GetCurrentThread(), wide_ascii(name).c_str());
}

std::optional<SocketAddress> socket_address(const std::string& numeric_ip, std::uint16_t port) {
    static_assert(sizeof(sockaddr_storage) <= sizeof(SocketAddress::storage));
    SocketAddress out;
    if (numeric_ip.find(':') != std::string::npos) {
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(port);
        if (::inet_pton(AF_INET6, numeric_ip.c_str(), &a6.sin6_addr) != 1)
            return std::nullopt;
        std::memcpy(out.storage.data(), &a6, sizeof a6);
        out.size = sizeof a6;
        out.ipv6 = true;
    } else {
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        if (::inet_pton(AF_INET, numeric_ip.c_str(), &a4.sin_addr) != 1)
            return std::nullopt;
        std::memcpy(out.storage.data(), &a4, sizeof a4);
        out.size = sizeof a4;
    }
    return out;
}

std::string numeric_host(const sockaddr* address) {
    if (!address)
        return {};
    char host[NI_MAXHOST] = {};
    int len = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::getnameinfo(address, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    return host;
}

}  // namespace quillet::system_calls
