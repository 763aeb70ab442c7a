// A non-blocking exclusive lock of the first byte of the lock file (LockFileEx). Windows
// drops the lock when the handle closes or the process ends, even after a crash.
#include "platform/instance_lock.h"

#include <windows.h>

#include <string>
#include <system_error>

#include "core/util/error.h"

namespace quillet::platform {
namespace {

class ByteInstanceLock : public InstanceLock {
  public:
    explicit ByteInstanceLock(HANDLE file) : file_(file) {}
    ~ByteInstanceLock() override { ::CloseHandle(file_); }
    ByteInstanceLock(const ByteInstanceLock&) = delete;
    ByteInstanceLock& operator=(const ByteInstanceLock&) = delete;

  private:
    HANDLE file_;
};

Error lock_error(const std::filesystem::path& path, const char* what, DWORD code) {
    return Error("Could not " + std::string(what) + " the lock file " + path.string() + ": " +
                 std::system_category().message(static_cast<int>(code)));
}

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::try_acquire(const std::filesystem::path& lock_path) {
    // Shared access, so a second copy can open the file and find the byte locked; the file is
    // emptied only once the lock is ours, never under the copy that holds it.
    HANDLE file = ::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw lock_error(lock_path, "open", ::GetLastError());
    OVERLAPPED first_byte{};
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &first_byte)) {
        DWORD code = ::GetLastError();
        ::CloseHandle(file);
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING)
            return nullptr;
        throw lock_error(lock_path, "lock", code);
    }
    std::string pid = std::to_string(::GetCurrentProcessId());
    DWORD written = 0;
    LARGE_INTEGER start{};
    // The stamp is for people looking at the file; a failure here does not undo the lock.
    if (::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && ::SetEndOfFile(file) &&
        ::WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr)) {
        ::FlushFileBuffers(file);
    }
    return std::make_unique<ByteInstanceLock>(file);
}

}  // namespace quillet::platform
