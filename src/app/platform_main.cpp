/*
 * Announces readiness on log and console, and ends the process once buffered output is written.
 */
#include "app/platform_main.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/util/logging.h"

namespace quillet::app {

void announce_listening() {
    logging::get()->info("Listening... hold your hotkey and speak.");
    std::cout << "  Listening... hold your hotkey and speak.\n\n" << std::flush;
}

void end_process(int status) {
    logging::get()->flush();
    std::cout << std::flush;
    std::fflush(nullptr);
    // _Exit runs no atexit handlers and need not flush stdio, hence the flushes above.
    std::_Exit(status);
}

}  // namespace quillet::app
