#include "app/platform_main.h"

#include <iostream>

#include "core/util/logging.h"

namespace quillet::app {

void announce_listening() {
    logging::get()->info("Listening... hold your hotkey and speak.");
    std::cout << "  Listening... hold your hotkey and speak.\n\n" << std::flush;
}

}  // namespace quillet::app
