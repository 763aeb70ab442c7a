// The Win32 member of the core's system calls and the durable writes built on it, compiled
// for Windows and run under Wine by scripts/check-windows-members --run. The Linux tests
// cannot reach these calls; the points checked are the ones where Windows differs from
// POSIX: replacing an existing file in one step (a plain rename refuses there), folders
// that already exist, the home folder from the profile variables, wide environment values,
// thread descriptions and Winsock addresses.
//
// sources: src/platform/windows/system_calls.cpp src/core/util/atomic_file.cpp
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdlib>
#include <thread>
#include <string>

#include "core/util/atomic_file.h"
#include "core/util/error.h"
#include "platform/system_calls.h"
#include "windows/check.h"

namespace fs = std::filesystem;
namespace sc = quillet::system_calls;
using namespace quillet::windows_check;

namespace {

std::string env(const wchar_t* name) {
    const wchar_t* v = ::_wgetenv(name);
    return v ? fs::path(v).string() : std::string("(unset)");
}

void durable_writes(const fs::path& dir) {
    // A new file, then a shorter one over it: the old bytes must be gone.
    sc::write_file_synced(dir / "f", "a longer first text", std::nullopt);
    sc::write_file_synced(dir / "f", "short", quillet::atomic_file::OWNER_ONLY);
    CHECK_EQ(slurp(dir / "f"), "short");

    fs::path missing = dir / "missing" / "f.tmp";
    std::string message = error_of<quillet::Error>([&] { sc::write_file_synced(missing, "x", {}); });
    CHECK(contains(message, "cannot write"));
    CHECK(contains(message, missing.string()));

    // What every settings and history save does: side file, then replace an existing file.
    spill(dir / "config.json", "old");
    quillet::atomic_file::write(dir / "config.json", "{\"new\": true}\n");
    CHECK_EQ(slurp(dir / "config.json"), "{\"new\": true}\n");
    CHECK(!fs::exists(dir / "config.json.tmp"));

    // A replace that cannot happen keeps both sides and names the target.
    fs::create_directory(dir / "folder");
    spill(dir / "side", "data");
    message = error_of<quillet::Error>([&] { sc::replace_file(dir / "side", dir / "folder"); });
    CHECK(contains(message, "cannot replace"));
    CHECK_EQ(slurp(dir / "side"), "data");
    CHECK(fs::is_directory(dir / "folder"));

    // A broken file is kept aside under a new name, twice without overwriting.
    spill(dir / "store.json", "{broken");
    fs::path first = quillet::atomic_file::keep_aside(dir / "store.json");
    spill(dir / "store.json", "{broken again");
    fs::path second = quillet::atomic_file::keep_aside(dir / "store.json");
    CHECK(first != second);
    CHECK_EQ(slurp(first), "{broken");
    CHECK_EQ(slurp(second), "{broken again");
}

// Another program that holds `path` open without delete sharing until release().
class OpenWithoutDeleteSharing {
  public:
    explicit OpenWithoutDeleteSharing(const fs::path& path)
        : file_(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~OpenWithoutDeleteSharing() { release(); }
    bool holding() const { return file_ != INVALID_HANDLE_VALUE; }
    void release() {
        if (file_ != INVALID_HANDLE_VALUE)
            ::CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
    }

  private:
    HANDLE file_;
};

void replacing_a_file_someone_reads(const fs::path& dir) {
    spill(dir / "history.json", "old");
    spill(dir / "history.json.tmp", "new");
    {
        OpenWithoutDeleteSharing reader(dir / "history.json");
        CHECK(reader.holding());
        std::thread let_go([&] {
            ::Sleep(60);
            reader.release();
        });
        std::string outcome = error_of<quillet::Error>(
            [&] { sc::replace_file(dir / "history.json.tmp", dir / "history.json"); });
        let_go.join();
        CHECK_EQ(outcome, "(no error)");
    }
    CHECK_EQ(slurp(dir / "history.json"), "new");

    spill(dir / "history.json.tmp", "newer");
    OpenWithoutDeleteSharing stubborn(dir / "history.json");
    std::string message = error_of<quillet::Error>(
        [&] { sc::replace_file(dir / "history.json.tmp", dir / "history.json"); });
    CHECK(contains(message, "cannot replace"));
    stubborn.release();
    CHECK_EQ(slurp(dir / "history.json"), "new");
    CHECK_EQ(slurp(dir / "history.json.tmp"), "newer");
}

void folders(const fs::path& dir) {
    sc::create_private_directory(dir / "new");
    CHECK(fs::is_directory(dir / "new"));
    CHECK_EQ(error_of<fs::filesystem_error>([&] { sc::create_private_directory(dir / "new"); }),
             "(no error)");
    spill(dir / "plain-file", "x");
    CHECK(contains(error_of<fs::filesystem_error>(
                       [&] { sc::create_private_directory(dir / "plain-file" / "below"); }),
                   "cannot create directory"));
}

void home_and_executable() {
    ::_wputenv_s(L"USERPROFILE", L"C:\\Users\\dictation");
    CHECK_EQ(sc::account_home().string(), "C:\\Users\\dictation");
    ::_wputenv_s(L"USERPROFILE", L"");
    ::_wputenv_s(L"HOMEDRIVE", L"D:");
    ::_wputenv_s(L"HOMEPATH", L"\\Profiles\\me");
    CHECK_EQ(sc::account_home().string(), "D:\\Profiles\\me");

    fs::path exe = sc::running_executable();
    CHECK(exe.is_absolute());
    CHECK_EQ(exe.filename().string(), "system_calls_check.exe");
}

void environment_defaults() {
    // A non-ASCII folder name must survive the trip through the wide environment.
    fs::path models = fs::path(L"C:\\Modèles\\quillet");
    ::_wputenv_s(L"QUILLET_CHECK_CACHE", L"");
    sc::set_environment_default("QUILLET_CHECK_CACHE", models);
    CHECK(env(L"QUILLET_CHECK_CACHE") == models.string());
    sc::set_environment_default("QUILLET_CHECK_CACHE", "C:\\elsewhere");
    CHECK(env(L"QUILLET_CHECK_CACHE") == models.string());
}

void local_time() {
    ::_wputenv_s(L"TZ", L"UTC0");
    ::_tzset();
    std::optional<std::tm> tm = sc::local_time(1781827200);  // 2026-06-19 00:00 UTC
    CHECK(tm.has_value());
    if (tm) {
        CHECK(tm->tm_year + 1900 == 2026 && tm->tm_mon + 1 == 6 && tm->tm_mday == 19);
        CHECK(tm->tm_hour == 0 && tm->tm_min == 0);
    }
    CHECK(!sc::local_time(static_cast<std::time_t>(-1)).has_value());
    CHECK(sc::utc_offset_seconds(1781827200) == 0);

    // The runtime's own zone syntax; a daylight name means the United States' rules. The
    // offset must include summer time, which _timezone alone does not.
    ::_wputenv_s(L"TZ", L"EST5EDT");
    ::_tzset();
    CHECK(sc::utc_offset_seconds(1768478400) == -18000);  // 2026-01-15 12:00 UTC
    CHECK(sc::utc_offset_seconds(1782907200) == -14400);  // 2026-07-01 12:00 UTC
    ::_wputenv_s(L"TZ", L"IST-5:30");
    ::_tzset();
    CHECK(sc::utc_offset_seconds(1781827200) == 19800);
}

void thread_names() {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    sc::name_this_thread("whisper-worker");
    if (!get) {
        std::printf("note: this system has no thread descriptions\n");
        return;
    }
    PWSTR name = nullptr;
    CHECK(SUCCEEDED(get(::GetCurrentThread(), &name)));
    CHECK(name && std::wstring(name) == L"whisper-worker");
    ::LocalFree(name);
}

void socket_addresses() {
    // The server library starts Winsock before it binds or reads a peer address.
    WSADATA data;
    CHECK(::WSAStartup(MAKEWORD(2, 2), &data) == 0);
    for (const char* text : {"127.0.0.1", "0.0.0.0", "192.168.1.20", "::1", "fe80::1"}) {
        std::optional<sc::SocketAddress> a = sc::socket_address(text, 8443);
        CHECK(a.has_value());
        if (!a)
            continue;
        CHECK(a->ipv6 == (std::string(text).find(':') != std::string::npos));
        CHECK(ntohs(reinterpret_cast<const sockaddr_in*>(a->get())->sin_port) == 8443);
        CHECK_EQ(sc::numeric_host(a->get()), std::string(text));
    }
    for (const char* bad : {"localhost", "1.2.3", "256.1.1.1", ":::", ""})
        CHECK(!sc::socket_address(bad, 80).has_value());
    CHECK(sc::numeric_host(nullptr).empty());
    ::WSACleanup();
}

}  // namespace

int main() {
    return run_parts({
        // First: Wine's runtime keeps a year's summer-time dates once it has worked them out,
        // even across _tzset, so any earlier local time (a kept-aside file's stamp) would
        // pin the zone the process started with.
        {"local time", [](const fs::path&) { local_time(); }},
        {"durable writes", durable_writes},
        {"folders", folders},
        {"replacing a file someone reads", replacing_a_file_someone_reads},
        {"home and executable", [](const fs::path&) { home_and_executable(); }},
        {"environment defaults", [](const fs::path&) { environment_defaults(); }},
        {"thread names", [](const fs::path&) { thread_names(); }},
        {"socket addresses", [](const fs::path&) { socket_addresses(); }},
    });
}
