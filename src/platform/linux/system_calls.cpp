// The POSIX form of the core's system calls; macOS builds it too.
#include "platform/system_calls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/util/error.h"

namespace quillet::system_calls {
namespace fs = std::filesystem;

namespace {

// Takes the error number as an argument because cleanup calls made before the throw may overwrite
// errno.
[[noreturn]] void throw_errno(const char* what, const fs::path& path, int err) {
    throw Error(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

}  // namespace

// Returns only once the data is synced and the descriptor closed. The file is emptied on opening,
// and a later failure removes it, so neither a partial file nor the earlier content remains.
void write_file_synced(const fs::path& path, std::string_view bytes,
                       std::optional<unsigned> mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                    static_cast<mode_t>(mode.value_or(0644)));
    if (fd < 0)
        throw_errno("cannot write", path, errno);
    // Saves errno before close and unlink can change it, and never returns, since throw_errno
    // throws.
    auto fail = [&](const char* what) {
        int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        throw_errno(what, path, err);
    };
    // The creation mode is filtered by the umask and ignored for an existing file; fchmod is
    // what makes an owner-only file owner-only in every case.
    if (mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0)
        fail("cannot set permissions of");
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    // write may accept only part of the data: if 4096 of 10000 bytes are taken, the next round
    // sends the remaining 5904. A call interrupted by a signal is repeated.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("cannot write");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0)
        fail("cannot sync");
    // Does not go through fail, which would close the descriptor a second time; by then another
    // thread might have been given the same number.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        throw_errno("cannot close", path, err);
    }
}

// rename swaps the target in one step, so readers see either the old or the new file. Both paths
// must be on the same file system, otherwise it fails and this throws.
void replace_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw_errno("cannot replace", to, errno);
}

void create_private_directory(const fs::path& dir) {
    // An existing entry is accepted and left unchanged. Parents are not created, so a missing one
    // throws.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw fs::filesystem_error("cannot create directory", dir,
                                   std::error_code(errno, std::generic_category()));
    }
}

fs::path account_home() {
    // getpwuid_r: the non-reentrant form shares one buffer with every other caller.
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the buffer is too small, so it doubles, from 16384 up to at most 1048576 in six
    // steps when the system gives no hint.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (!found || !found->pw_dir)
        return {};
    // pw_dir points into the local buffer; the conversion to a path copies it before the buffer
    // goes.
    return found->pw_dir;
}

fs::path running_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

std::optional<std::tm> local_time(std::time_t t) {
    std::tm tm{};
    if (!::localtime_r(&t, &tm))
        return std::nullopt;
    return tm;
}

// The offset holds at time t, daylight saving included: a zone one hour ahead of UTC gives 3600 in
// winter and 7200 in summer. A failed conversion gives 0, the same as UTC.
long utc_offset_seconds(std::time_t t) {
    std::tm tm{};
    if (!::localtime_r(&t, &tm))
        return 0;
    return tm.tm_gmtoff;
}

// A variable set to nothing yields an empty string, not nullopt.
std::optional<std::string> environment_value(std::string_view name) {
    if (const char* value = std::getenv(std::string(name).c_str()))
        return std::string(value);
    return std::nullopt;
}

// The final 0 keeps an existing value, even an empty one.
void set_environment_default(std::string_view name, const fs::path& value) {
    ::setenv(std::string(name).c_str(), value.c_str(), 0);
}

// The name is cut here because Linux rejects a longer one outright instead of shortening it.
void name_this_thread(const std::string& name) {
    // Linux keeps 15 bytes of a name; macOS names only the calling thread, with one argument.
#if defined(__APPLE__)
    ::pthread_setname_np(name.substr(0, 63).c_str());
#else
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
#endif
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
    // getnameinfo expects the size that belongs to the address family. NI_NUMERICHOST below keeps
    // it from making a name lookup.
    socklen_t len = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::getnameinfo(address, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    return host;
}

}  // namespace quillet::system_calls
