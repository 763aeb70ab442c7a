// The desktop program's entry point; start-up lives in app/startup.
#include "app/startup.h"

int main(int argc, char** argv) {
    return quillet::app::run(argc, argv);
}
