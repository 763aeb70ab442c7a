// The sound libraries' device-probe messages against the real ALSA configuration of the
// test environment (no sound card, PulseAudio through ALSA's plug-in, JACK installed but
// no server), where PortAudio's device enumeration makes them complain. The handlers are
// process-wide, hence this test's own executable.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <portaudio.h>
#include <spdlog/spdlog.h>

#include "core/util/logging.h"
#include "platform/audio_library_messages.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

// What the process wrote to standard error while the sound library initialised and
// enumerated every device.
std::string stderr_of_enumeration(const std::string& path) {
    std::fflush(stderr);
    const int saved = dup(2);
    std::FILE* sink = std::fopen(path.c_str(), "w");
    dup2(fileno(sink), 2);
    if (Pa_Initialize() == paNoError) {
        Pa_GetDeviceCount();
        Pa_Terminate();
    }
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::fclose(sink);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(AudioLibraryMessages, ProbeChatterLeavesTheTerminalForTheDebugLog) {
    testing::TempDir dir;
    const std::string unrouted = stderr_of_enumeration((dir.path() / "before.txt").string());
    if (unrouted.empty())
        GTEST_SKIP() << "the sound libraries print nothing here, so there is nothing to route";

    testing::LogCapture log;
    logging::get("audio.library")->set_level(spdlog::level::debug);
    const auto routed = platform::route_audio_library_messages_to_log();
    EXPECT_TRUE(routed.alsa);

    const std::string after = stderr_of_enumeration((dir.path() / "after.txt").string());
    EXPECT_EQ(after, "") << "before routing the terminal got:\n" << unrouted.substr(0, 400);
    // Nothing is lost: what used to reach the terminal is in the log, at debug level.
    if (unrouted.find("ALSA lib") != std::string::npos) {
        EXPECT_NE(log.all().find("[DEBUG] ALSA "), std::string::npos) << log.all();
    }
    if (unrouted.find("jack server is not running") != std::string::npos) {
        EXPECT_TRUE(routed.jack);
        EXPECT_NE(log.all().find("[DEBUG] JACK: jack server is not running"), std::string::npos)
            << log.all();
    }
}

}  // namespace
}  // namespace quillet
