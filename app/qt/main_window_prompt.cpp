// The main window's side of the prompt panel: the clipboard's files and images and the
// panel's widgets.
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMimeData>
#include <QResizeEvent>
#include <QUrl>
#include <map>

#include "app/globals.h"
#include "app/prompt/commands.h"
#include "app/prompt/panel.h"
#include "app/prompt/ports.h"
#include "app/qt/editor_widget.h"
#include "app/qt/main_window.h"
#include "app/qt/prompt_panel_widget.h"
#include "app/qt/qt_text.h"
#include "app/qt/window_timers.h"
#include "core/text.h"

namespace tivra {
namespace {

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The local files a clipboard or drop payload names (UTF-8 paths), first one first;
// other URLs are skipped.
std::vector<std::string> local_files(const QMimeData* mime) {
    std::vector<std::string> paths;
    if (mime == nullptr || !mime->hasUrls()) return paths;
    for (const QUrl& url : mime->urls()) {
        if (url.isLocalFile() && !url.toLocalFile().isEmpty()) paths.push_back(utf8_of(url.toLocalFile()));
    }
    return paths;
}

}  // namespace

bool MainWindow::clipboard_has_text() {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* mime = clipboard != nullptr ? clipboard->mimeData() : nullptr;
    return mime != nullptr && mime->hasText();
}

std::vector<std::string> MainWindow::clipboard_file_paths() {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    return local_files(clipboard != nullptr ? clipboard->mimeData() : nullptr);
}

std::optional<std::vector<uint8_t>> MainWindow::clipboard_image_dib() {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* mime = clipboard != nullptr ? clipboard->mimeData() : nullptr;
    if (mime == nullptr || !mime->hasImage()) return std::nullopt;
    const QImage image = qvariant_cast<QImage>(mime->imageData()).convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) return std::nullopt;
    // A 32-bit bottom-up bitmap without colour table: BITMAPINFOHEADER, then the rows
    // from the bottom, each pixel B, G, R, A (Format_ARGB32's byte order on little-endian).
    const uint32_t width = static_cast<uint32_t>(image.width());
    const uint32_t height = static_cast<uint32_t>(image.height());
    const uint32_t row_bytes = width * 4;
    std::vector<uint8_t> dib;
    dib.reserve(40 + static_cast<size_t>(row_bytes) * height);
    put_u32(dib, 40);
    put_u32(dib, width);
    put_u32(dib, height);
    put_u16(dib, 1);   // planes
    put_u16(dib, 32);  // bits per pixel
    put_u32(dib, 0);   // BI_RGB
    put_u32(dib, row_bytes * height);
    put_u32(dib, 0);
    put_u32(dib, 0);
    put_u32(dib, 0);  // colours used
    put_u32(dib, 0);  // colours important
    for (int y = image.height() - 1; y >= 0; --y) {
        const uint8_t* row = image.constScanLine(y);
        dib.insert(dib.end(), row, row + row_bytes);
    }
    return dib;
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (!local_files(event->mimeData()).empty()) event->acceptProposedAction();
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
    if (!local_files(event->mimeData()).empty()) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
    const std::vector<std::string> paths = local_files(event->mimeData());
    if (paths.empty()) return;
    event->acceptProposedAction();
    on_files_dropped(*this, paths);
}

void MainWindow::watch_prompt_paste_keys(QWidget* panel) {
    panel->installEventFilter(this);
    for (QWidget* child : panel->findChildren<QWidget*>()) child->installEventFilter(this);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste) &&
        paste_image_into_prompt(*this)) {
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::install_prompt_timers() {
    timers_ = std::make_unique<WindowTimers>(*this);
    // Tests install their own timers before the window exists; keep those.
    if (prompt_ports().timers == &idle_timers()) prompt_ports().timers = timers_.get();
}

void MainWindow::end_prompt_work() {
    if (prompt_ports().timers == timers_.get()) prompt_ports().timers = &idle_timers();
    if (panel_ != nullptr) {
        g_panel_visible = false;
        prompt_ports().view = nullptr;
        panel_ = nullptr;  // a child: Qt deletes it with the window
    }
    // Pending local-service requests end now rather than at their time-out. A worker
    // still running keeps only shared-owned state alive; give it a moment to finish
    // before the program's globals go away.
    g_prompt_abort->store(true);
    prompt_ports().workers->wait_all(std::chrono::milliseconds(2000));
}

void MainWindow::create_prompt_panel() {
    if (panel_ == nullptr) {
        panel_ = new PromptPanelWidget(*this);
        watch_prompt_paste_keys(panel_);
    }
    panel_->setGeometry(centralWidget()->geometry());
    panel_->show();
    panel_->raise();
    prompt_ports().view = panel_;
    panel_->focus_input();
}

void MainWindow::destroy_prompt_panel() {
    if (panel_ == nullptr) return;
    if (prompt_ports().view == panel_) prompt_ports().view = nullptr;
    // The panel may be hidden from one of its own widgets' key handlers: delete it later.
    panel_->hide();
    panel_->deleteLater();
    panel_ = nullptr;
    editor_->setFocus();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // Only the geometry changes: the typed input and the output stay.
    if (panel_ != nullptr) panel_->setGeometry(centralWidget()->geometry());
}

}  // namespace tivra
