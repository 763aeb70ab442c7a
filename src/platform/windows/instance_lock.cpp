// A non-blocking exclusive lock (LockFileEx) of one byte far past the end of the lock file.
// Windows drops the lock when the handle closes or the process ends, even after a crash.
// Byte-range locks on Windows also refuse other handles' reads of the locked bytes, so the
// locked byte lies where no data is and the stamp stays readable.
#include "platform/instance_lock.h"

#include <windows.h>

#include <string>

#include "core/util/error.h"
#include "platform/windows/system_text.h"

namespace quillet::platform {
namespace {

// Locking past the end of a file is allowed and never overlaps what is written.
constexpr DWORD LOCK_OFFSET_LOW = 0xFFFFFFFEu;
constexpr DWORD LOCK_OFFSET_HIGH = 0x7FFFFFFFu;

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
                 windows::error_text(code));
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
    OVERLAPPED far_byte{};
    far_byte.Offset = LOCK_OFFSET_LOW;
    far_byte.OffsetHigh = LOCK_OFFSET_HIGH;
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &far_byte)) {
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
