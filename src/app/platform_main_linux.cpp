// The Linux platform main. Key capture, the watchdog and the tray join it as they arrive;
// until then it runs the UI loop idle, so the program stays up and answers SIGTERM/Ctrl+C.
#include <QCoreApplication>

#include <iostream>

#include "app/platform_main.h"
#include "core/util/logging.h"

namespace quillet::app {
namespace {

int main_linux(PlatformMainContext& context) {
    auto log = logging::get();
    log->info(
        "Key capture is not part of this build yet: {} hotkey code(s) resolved, none "
        "watched",
        context.hotkeys.size());
    announce_listening();
    return context.ui.exec();
}

}  // namespace

void announce_listening() {
    logging::get()->info("Listening... hold your hotkey and speak.");
    std::cout << "  Listening... hold your hotkey and speak.\n\n" << std::flush;
}

PlatformMain select_platform_main() {
    return &main_linux;
}

}  // namespace quillet::app
