// A window with one focused text field, for end-to-end tests: whatever lands in the field
// is printed to standard output as one line "TEXT:<content>" after every change.
#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLineEdit field;
    field.setWindowTitle(argc > 1 ? argv[1] : "quillet-e2e-target");
    field.resize(600, 40);
    QObject::connect(&field, &QLineEdit::textChanged, [](const QString& text) {
        std::printf("TEXT:%s\n", text.toUtf8().constData());
        std::fflush(stdout);
    });
    field.show();
    field.activateWindow();
    field.setFocus();
    QTimer::singleShot(200, [&] {
        field.activateWindow();
        field.raise();
        field.setFocus();
        std::printf("READY\n");
        std::fflush(stdout);
    });
    return app.exec();
}
