// The desktop program's entry point; start-up lives in app/startup.
#include <exception>
#include <iostream>

#include "app/platform_main.h"
#include "app/startup.h"
#include "core/util/logging.h"

namespace {

// An error nothing handled, at start-up (most often a data folder that cannot be created or
// written) or later on any thread, ends the program with its reason rather than an abort
// and a core file. Nothing is unwound: other threads may still use what the stack holds.
[[noreturn]] void end_with_reason() {
    std::string reason = "an unknown error";
    if (std::exception_ptr error = std::current_exception()) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            reason = e.what();
        } catch (...) {
        }
    }
    std::cerr << "Quillet cannot go on: " << reason << std::endl;
    try {
        quillet::logging::get()->critical("Quillet cannot go on: {}", reason);
    } catch (...) {
    }
    quillet::app::end_process(1);
}

}  // namespace

int main(int argc, char** argv) {
    std::set_terminate(end_with_reason);
    return quillet::app::run(argc, argv);
}
