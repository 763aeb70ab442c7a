// flock(2) on the whole lock file; macOS shares this form.
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/util/error.h"

namespace quillet::platform {
namespace {

class FlockInstanceLock : public InstanceLock {
  public:
    explicit FlockInstanceLock(int fd) : fd_(fd) {}
    ~FlockInstanceLock() override { ::close(fd_); }
    FlockInstanceLock(const FlockInstanceLock&) = delete;
    FlockInstanceLock& operator=(const FlockInstanceLock&) = delete;

  private:
    int fd_;
};

Error lock_error(const std::filesystem::path& path, const char* what, int err) {
    return Error("Could not " + std::string(what) + " the lock file " + path.string() + ": " +
                 std::strerror(err));
}

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::try_acquire(const std::filesystem::path& lock_path) {
    // O_CLOEXEC: a child process (a browser opened from the tray, a restart) must not
    // inherit the descriptor and keep the lock alive after this process ends.
    int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw lock_error(lock_path, "open", errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return nullptr;
        throw lock_error(lock_path, "lock", err);
    }
    // The process id is informational only; a failed write does not weaken the lock.
    std::string pid = std::to_string(::getpid());
    [[maybe_unused]] ssize_t written = ::write(fd, pid.data(), pid.size());
    ::fsync(fd);
    return std::make_unique<FlockInstanceLock>(fd);
}

}  // namespace quillet::platform
