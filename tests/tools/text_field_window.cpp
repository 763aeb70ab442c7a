// A window with one focused text field, for end-to-end tests: whatever lands in the field
// is printed to standard output as one line "TEXT:<content>" after every change.
//
//   text_field_window [title] [--menu-bar]
//
// With --menu-bar the field sits in a main window under a File/View menu bar, as in most
// desktop programs: a lone tap of Alt there hands the keyboard to the menu bar.
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QTimer>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const char* title = "quillet-e2e-target";
    bool menu_bar = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--menu-bar") == 0)
            menu_bar = true;
        else
            title = argv[i];
    }
    QMainWindow main_window;
    QLineEdit* field = nullptr;
    QWidget* window = nullptr;
    if (menu_bar) {
        field = new QLineEdit;
        main_window.setCentralWidget(field);
        main_window.menuBar()->addMenu("&File")->addAction("&New");
        main_window.menuBar()->addMenu("&View")->addAction("&Zoom");
        main_window.resize(600, 80);
        window = &main_window;
    } else {
        field = new QLineEdit;
        field->resize(600, 40);
        window = field;
    }
    window->setWindowTitle(title);
    QObject::connect(field, &QLineEdit::textChanged, [](const QString& text) {
        std::printf("TEXT:%s\n", text.toUtf8().constData());
        std::fflush(stdout);
    });
    window->show();
    window->activateWindow();
    field->setFocus();
    QTimer::singleShot(200, [&] {
        window->activateWindow();
        window->raise();
        field->setFocus();
        std::printf("READY\n");
        std::fflush(stdout);
    });
    const int status = app.exec();
    if (!menu_bar) delete field;
    return status;
}
