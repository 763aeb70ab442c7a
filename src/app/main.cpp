// The desktop program's entry point; start-up lives in app/startup.
#include "core/util/logging.h"

int main() {
    quillet::logging::init("");
    quillet::logging::get()->info("Quillet starting");
    return 0;
}
