// The C runtime's non-blocking lock of the first byte of the lock file.
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/locking.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/util/error.h"

namespace quillet::platform {
namespace {

class ByteInstanceLock : public InstanceLock {
  public:
    explicit ByteInstanceLock(int fd) : fd_(fd) {}
    ~ByteInstanceLock() override { _close(fd_); }
    ByteInstanceLock(const ByteInstanceLock&) = delete;
    ByteInstanceLock& operator=(const ByteInstanceLock&) = delete;

  private:
    int fd_;
};

Error lock_error(const std::filesystem::path& path, const char* what, int err) {
    return Error("Could not " + std::string(what) + " the lock file " + path.string() + ": " +
                 std::strerror(err));
}

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::try_acquire(const std::filesystem::path& lock_path) {
    int fd = -1;
    errno_t opened = _wsopen_s(&fd, lock_path.c_str(),
                               _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                               _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (opened != 0)
        throw lock_error(lock_path, "open", opened);
    if (_locking(fd, _LK_NBLCK, 1) != 0) {
        int err = errno;
        _close(fd);
        if (err == EACCES || err == EDEADLOCK)
            return nullptr;
        throw lock_error(lock_path, "lock", err);
    }
    std::string pid = std::to_string(_getpid());
    _write(fd, pid.data(), static_cast<unsigned>(pid.size()));
    _commit(fd);
    return std::make_unique<ByteInstanceLock>(fd);
}

}  // namespace quillet::platform
