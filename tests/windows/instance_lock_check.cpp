// The Windows single-instance lock (LockFileEx on the first byte), run under Wine
// by scripts/check-windows-members --run. Byte-range locks belong to a handle, so a second
// open in this same process contends exactly as a second copy of the program would.
//
// sources: src/platform/windows/instance_lock.cpp
#include <windows.h>

#include <string>

#include "core/util/error.h"
#include "platform/instance_lock.h"
#include "windows/check.h"

namespace fs = std::filesystem;
using quillet::platform::InstanceLock;
using namespace quillet::windows_check;

namespace {

void second_holder_is_refused(const fs::path& dir) {
    fs::path path = dir / ".quillet.lock";
    auto first = InstanceLock::try_acquire(path);
    CHECK(first != nullptr);
    CHECK_EQ(slurp(path), std::to_string(::GetCurrentProcessId()));
    CHECK(InstanceLock::try_acquire(path) == nullptr);
    CHECK(InstanceLock::try_acquire(path) == nullptr);
    // A refused copy leaves the holder's stamp alone.
    CHECK_EQ(slurp(path), std::to_string(::GetCurrentProcessId()));
    first.reset();
    CHECK(InstanceLock::try_acquire(path) != nullptr);
}

void stale_file_does_not_block(const fs::path& dir) {
    spill(dir / ".quillet.lock", "99999999");
    auto lock = InstanceLock::try_acquire(dir / ".quillet.lock");
    CHECK(lock != nullptr);
    CHECK_EQ(slurp(dir / ".quillet.lock"), std::to_string(::GetCurrentProcessId()));
}

void unopenable_file_names_the_path(const fs::path& dir) {
    fs::path path = dir / "missing-dir" / ".quillet.lock";
    std::string message = error_of<quillet::Error>([&] { InstanceLock::try_acquire(path); });
    CHECK(contains(message, "Could not open the lock file " + path.string()));
}

}  // namespace

int main() {
    return run_parts({
        {"second holder", second_holder_is_refused},
        {"stale file", stale_file_does_not_block},
        {"unopenable file", unopenable_file_names_the_path},
    });
}
