#include "core/util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/util/error.h"

namespace quillet::atomic_file {
namespace fs = std::filesystem;

namespace {
std::string sys_reason() { return std::strerror(errno); }
}  // namespace

void write(const fs::path& path, std::string_view bytes, std::optional<unsigned> mode) {
    fs::path tmp = path;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode.value_or(0644));
    if (fd < 0) throw Error(fmt::format("cannot write {}: {}", tmp.string(), sys_reason()));
    auto fail = [&](const char* what) {
        std::string reason = sys_reason();
        ::close(fd);
        ::unlink(tmp.c_str());
        throw Error(fmt::format("{} {}: {}", what, tmp.string(), reason));
    };
    if (mode && ::fchmod(fd, *mode) != 0) fail("cannot set permissions of");
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) fail("cannot sync");
    if (::close(fd) != 0) {
        std::string reason = sys_reason();
        ::unlink(tmp.c_str());
        throw Error(fmt::format("cannot close {}: {}", tmp.string(), reason));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        std::string reason = sys_reason();
        ::unlink(tmp.c_str());
        throw Error(fmt::format("cannot replace {}: {}", path.string(), reason));
    }
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(fmt::format("cannot read {}: {}", path.string(), sys_reason()));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw Error(fmt::format("cannot read {}", path.string()));
    return ss.str();
}

std::string dump_config_style(const nlohmann::ordered_json& value) {
    return value.dump(4, ' ', true) + "\n";
}

std::string dump_store_style(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

fs::path keep_aside(const fs::path& path) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    fs::path target = path;
    target += std::string(".broken-") + stamp;
    for (int i = 1; fs::exists(target); ++i) {
        target = path;
        target += fmt::format(".broken-{}-{}", stamp, i);
    }
    fs::rename(path, target);
    return target;
}

}  // namespace quillet::atomic_file
