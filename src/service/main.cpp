// quillet-service: the standalone transcription service.
#include "core/util/logging.h"

int main() {
    quillet::logging::init("");
    quillet::logging::get("service")->info("quillet-service starting");
    return 0;
}
