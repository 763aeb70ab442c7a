#include "offscreen_app.h"

#include <cstdlib>

namespace quillet::testing {

QApplication& offscreen_app() {
    static int argc = 1;
    static char name[] = "test_unit_tray_widgets";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        // Widget tests must not depend on an X server, whatever the environment offers.
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

}  // namespace quillet::testing

// fontconfig keeps the font patterns Qt's font database asks for in caches it never frees;
// the leak check at exit would blame them on the test. Only that library is excused.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
