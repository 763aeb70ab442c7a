#pragma once
// The single-instance lock: one running copy per user. The lock file is opened for writing
// (emptied), locked exclusively without waiting, and stamped with the process id; it stays
// locked until the object is destroyed or the process ends (the system drops the lock then,
// even after a crash, so a stale file never blocks a later start).
//
// Members: linux/ (flock on the whole file, the macOS form too), windows/ (LockFileEx on one
// byte past the data; the file is emptied only once the lock is taken).
//
// Threading: create on the main thread at start-up; the object only holds the file open.
#include <filesystem>
#include <memory>

namespace quillet::platform {

class InstanceLock {
  public:
    virtual ~InstanceLock() = default;

    // The lock, or nullptr when another process holds it. Throws quillet::Error naming the
    // path when the file cannot be opened or locked for another reason.
    static std::unique_ptr<InstanceLock> try_acquire(const std::filesystem::path& lock_path);
};

}  // namespace quillet::platform
