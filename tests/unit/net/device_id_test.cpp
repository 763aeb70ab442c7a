#include "core/speech/device_id.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/temp_dir.h"

namespace quillet::device_id {
namespace {

using quillet::testing::TempDir;
namespace fs = std::filesystem;

bool is_hex64(const std::string& s) {
    return std::regex_match(s, std::regex("[0-9a-f]{64}"));
}

TEST(DeviceId, StablePerMachineAndUserAndRevealsNeither) {
    TempDir dir;
    dir.write("machine-id", "4c4c4544004b3610804fb7c04f4d3232\n");
    Sources s{{dir / "machine-id"}, dir / "config", "alice"};
    std::string id = get_device_id(s);
    EXPECT_TRUE(is_hex64(id)) << id;
    EXPECT_EQ(get_device_id(s), id);
    EXPECT_EQ(id.find("4c4c4544"), std::string::npos);
    EXPECT_EQ(id.find("alice"), std::string::npos);

    Sources other_user = s;
    other_user.user = "bob";
    EXPECT_NE(get_device_id(other_user), id);
    dir.write("machine-id-2", "0000000000000000000000000000beef\n");
    Sources other_machine = s;
    other_machine.machine_id_files = {dir / "machine-id-2"};
    EXPECT_NE(get_device_id(other_machine), id);
    // A machine id is used as is: no stand-in file is made.
    EXPECT_FALSE(fs::exists(dir / "config" / FALLBACK_FILE));
}

TEST(DeviceId, BlankOrMissingMachineIdFallsThroughInOrder) {
    TempDir dir;
    dir.write("blank", "  \n");
    dir.write("dbus", "abcdef0123456789abcdef0123456789\n");
    Sources s{{dir / "missing", dir / "blank", dir / "dbus"}, dir / "config", "u"};
    Sources direct{{dir / "dbus"}, dir / "config", "u"};
    EXPECT_EQ(get_device_id(s), get_device_id(direct));
}

TEST(DeviceId, WithoutMachineIdARandomStandInIsKeptOwnerOnly) {
    TempDir dir;
    Sources s{{dir / "none"}, dir / "config", "u"};
    std::string first = get_device_id(s);
    EXPECT_TRUE(is_hex64(first));
    auto file = dir / "config" / FALLBACK_FILE;
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(get_device_id(s), first);  // the next run reads the same stand-in

    TempDir elsewhere;
    Sources fresh{{dir / "none"}, elsewhere / "config", "u"};
    EXPECT_NE(get_device_id(fresh), first);  // random, not derived from anything local

    // A damaged stand-in is replaced, not trusted.
    dir.write("config/device_id", "garbage!\n");
    std::string replaced = get_device_id(s);
    EXPECT_NE(replaced, first);
    EXPECT_EQ(get_device_id(s), replaced);
}

}  // namespace
}  // namespace quillet::device_id
