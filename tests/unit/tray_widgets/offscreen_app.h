#pragma once
// One QApplication on Qt's offscreen platform for every widget test of this executable.
#include <QApplication>

namespace quillet::testing {

// Creates the application on first use (on the test's main thread) and keeps it for the
// rest of the process.
QApplication& offscreen_app();

}  // namespace quillet::testing
