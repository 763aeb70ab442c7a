/*
 * Starts PortAudio just long enough to read the default input device's name, which is copied
 * before Pa_Terminate because the device info belongs to the library.
 */
#include "platform/default_input_device.h"

#include <portaudio.h>

namespace quillet::platform {

std::optional<std::string> query_default_input_device() {
    if (Pa_Initialize() != paNoError)
        return std::nullopt;
    std::optional<std::string> name;
    PaDeviceIndex index = Pa_GetDefaultInputDevice();
    if (index != paNoDevice) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (info && info->maxInputChannels > 0)
            name = info->name ? info->name : "";
    }
    Pa_Terminate();
    return name;
}

}  // namespace quillet::platform
