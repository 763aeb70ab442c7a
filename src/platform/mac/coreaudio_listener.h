#pragma once
// macOS: the CoreAudio listener on the system's default input device, loaded at run time
// so the program starts even where CoreAudio cannot be found.
#include <memory>

#include "core/audio/device_listener.h"

namespace quillet::mac {

std::unique_ptr<DefaultInputListener> make_default_input_listener();

}  // namespace quillet::mac
