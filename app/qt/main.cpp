// The program's entry point: checks for a display, then creates the main window and runs
// the event loop until the window closes.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "app/qt/main_window.h"

namespace {

// Qt aborts with several lines of advice when no display can be reached; say it in one.
bool display_available() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0') return true;
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

}  // namespace

int main(int argc, char** argv) {
    if (!display_available()) {
        std::fprintf(stderr,
                     "quorvel: no display found (DISPLAY and WAYLAND_DISPLAY are unset); it needs a "
                     "graphical session.\n");
        return 1;
    }
    QApplication app(argc, argv);
    tivra::MainWindow window;
    window.show();
    return app.exec();
}
