#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "core/settings/config.h"
#include "support/settings_dir.h"

namespace quillet {
namespace {
namespace fs = std::filesystem;

using testing::SettingsDir;

constexpr int ROUNDS = 40;

// Two savers of different keys: without the file lock, one read-modify-write would
// overwrite the other's key with its stale copy.
TEST(SaveConfigKeyConcurrency, TwoThreadsLoseNoUpdate) {
    SettingsDir s;
    s.write_config(R"({"keep": "me"})");
    std::barrier start(2);
    auto saver = [&](const char* key) {
        start.arrive_and_wait();
        for (int i = 0; i < ROUNDS; ++i) {
            ASSERT_TRUE(save_config_key(key, i, s.config_path()));
        }
    };
    std::thread a(saver, "a");
    std::thread b(saver, "b");
    a.join();
    b.join();
    Json file = s.config_file();
    EXPECT_EQ(file["keep"], "me");
    EXPECT_EQ(file["a"], ROUNDS - 1);
    EXPECT_EQ(file["b"], ROUNDS - 1);
    EXPECT_FALSE(fs::exists(s.dir / "data" / "config.json.tmp"));
}

TEST(SaveConfigKeyConcurrency, SameKeyFromTwoThreadsLeavesOneWholeValue) {
    SettingsDir s;
    s.write_config("{}");
    const Json first = Json::array({"alpha", "beta", "gamma"});
    const Json second = Json::array({"delta"});
    std::barrier start(2);
    auto saver = [&](const Json& words) {
        start.arrive_and_wait();
        for (int i = 0; i < ROUNDS; ++i)
            save_config_key("custom_words", words, s.config_path());
    };
    std::thread a(saver, std::cref(first));
    std::thread b(saver, std::cref(second));
    a.join();
    b.join();
    Json file = s.config_file();  // throws, failing the test, if the file is not valid JSON
    ASSERT_EQ(file.size(), 1u);
    EXPECT_TRUE(file["custom_words"] == first || file["custom_words"] == second);
    EXPECT_FALSE(fs::exists(s.dir / "data" / "config.json.tmp"));
}

// Readers of the shared Config see the old or the new value of a key, never a torn one,
// while another thread assigns it.
TEST(ConfigConcurrency, SingleKeyReadsAreAtomic) {
    Config config(DEFAULTS());
    const Json a = Json::array({"one", "two"});
    const Json b = Json::array({"three"});
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i)
            config.set("custom_words", i % 2 ? a : b);
        stop = true;
    });
    int bad = 0;
    while (!stop) {
        Json v = config.get("custom_words");
        if (v != a && v != b && v != Json::array())
            ++bad;
    }
    writer.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace quillet
