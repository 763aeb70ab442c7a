#include "platform/instance_lock.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/util/error.h"
#include "support/temp_dir.h"

namespace quillet::platform {
namespace {

// flock locks belong to an open file description, so a second open in this same process
// contends exactly as a second process would.
TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
    testing::TempDir dir;
    auto path = dir / ".quillet.lock";
    auto first = InstanceLock::try_acquire(path);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(dir.read(".quillet.lock"), std::to_string(getpid()));

    EXPECT_EQ(InstanceLock::try_acquire(path), nullptr);
    EXPECT_EQ(InstanceLock::try_acquire(path), nullptr);

    first.reset();
    auto again = InstanceLock::try_acquire(path);
    EXPECT_NE(again, nullptr);
}

TEST(InstanceLock, StaleFileFromACrashDoesNotBlock) {
    testing::TempDir dir;
    dir.write(".quillet.lock", "99999999");  // left behind, nobody holds a lock on it
    auto lock = InstanceLock::try_acquire(dir / ".quillet.lock");
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(dir.read(".quillet.lock"), std::to_string(getpid()));
}

TEST(InstanceLock, UnopenableFileIsAnErrorNamingThePath) {
    testing::TempDir dir;
    auto path = dir / "missing-dir" / ".quillet.lock";
    try {
        InstanceLock::try_acquire(path);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace quillet::platform
