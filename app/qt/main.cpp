// The program's entry point: checks for a display, then creates the main window and runs
// the event loop until the window closes.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "app/prompt/ports.h"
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
    int status = 0;
    {
        tivra::MainWindow window;
        window.show();
        status = app.exec();
    }  // the window saves the edit log and waits a bounded time for prompt workers
    // A worker that is still running (a slow AI reply) holds only shared-owned state, but
    // the network libraries' own exit clean-up could still meet it: end without it.
    if (!tivra::prompt_ports().workers->wait_all(std::chrono::milliseconds(0))) std::_Exit(status);
    return status;
}
