// The sound libraries' device-probe messages against the real ALSA configuration of the
// test environment (no sound card, PulseAudio through ALSA's plug-in, JACK installed but
// no server). The handlers are process-wide, hence this test's own executable.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <portaudio.h>
#include <spdlog/spdlog.h>

#include "core/util/logging.h"
#include "platform/audio_library_messages.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

// What the process wrote to standard error while ALSA was asked for a device that does not
// exist (it always complains) and the sound library initialised and enumerated every
// device (on this machine ALSA and JACK complain about missing cards and servers).
std::string stderr_of_probing(const std::string& path) {
    std::fflush(stderr);
    const int saved = dup(2);
    std::FILE* sink = std::fopen(path.c_str(), "w");
    dup2(fileno(sink), 2);
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "quillet_no_such_pcm", SND_PCM_STREAM_CAPTURE, 0) == 0)
        snd_pcm_close(pcm);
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
    const std::string unrouted = stderr_of_probing((dir.path() / "before.txt").string());
    ASSERT_NE(unrouted.find("quillet_no_such_pcm"), std::string::npos)
        << "ALSA did not complain about a missing device:\n" << unrouted;

    testing::LogCapture log;
    logging::get("audio.library")->set_level(spdlog::level::debug);
    const auto routed = platform::route_audio_library_messages_to_log();
    EXPECT_TRUE(routed.alsa);

    const std::string after = stderr_of_probing((dir.path() / "after.txt").string());
    EXPECT_EQ(after, "") << "before routing the terminal got:\n" << unrouted.substr(0, 400);
    // Nothing is lost: what used to reach the terminal is in the log, at debug level.
    EXPECT_NE(log.all().find("[DEBUG] ALSA "), std::string::npos) << log.all();
    EXPECT_NE(log.all().find("quillet_no_such_pcm"), std::string::npos) << log.all();
    // JACK complains only where its client library is installed and no server runs.
    if (unrouted.find("jack server is not running") != std::string::npos) {
        EXPECT_TRUE(routed.jack);
        EXPECT_NE(log.all().find("[DEBUG] JACK: jack server is not running"), std::string::npos)
            << log.all();
    }
}

}  // namespace
}  // namespace quillet
