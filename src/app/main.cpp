// The desktop program's entry point; start-up lives in app/startup.
#include <exception>
#include <iostream>

#include "app/startup.h"
#include "core/util/logging.h"

int main(int argc, char** argv) {
    try {
        return quillet::app::run(argc, argv);
    } catch (const std::exception& e) {
        // Whatever start-up could not get past (most often a data folder that cannot be
        // created or written) ends with its reason rather than an abort and a core file.
        quillet::logging::get()->critical("Quillet cannot go on: {}", e.what());
        std::cerr << "Quillet cannot go on: " << e.what() << std::endl;
        return 1;
    }
}
