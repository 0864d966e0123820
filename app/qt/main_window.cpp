/*
 * Builds the main window and implements its Shell side: the menu bar, built from `main_menu()`,
 * sends each item's id to `run_command`, which hands it to `on_command` with the window's document
 * files. The title, clipboard, Find & Replace window and close handling also live here. Two flags
 * coordinate closing: `close_confirmed_` skips the discard question for program-initiated closes,
 * and `destroyed_` makes `on_window_destroyed` run once, whether from closeEvent or the
 * destructor.
 */
#include "app/qt/main_window.h"

#include <QAction>
#include <QClipboard>
#include <QCloseEvent>
#include <QFont>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>

#include "app/editor.h"
#include "app/menu_model.h"
#include "app/qt/editor_widget.h"
#include "app/qt/find_window.h"
#include "app/qt/qt_dialogs.h"
#include "app/qt/window_timers.h"
#include "app/store_document_files.h"
#include "app/window/commands.h"
#include "app/window/file_commands.h"
#include "app/window/session.h"

namespace tivra {
namespace {

// Recurses into submenus. Each item stores its id in the action's data and captures the id by
// value, so every action runs its own command.
void add_entries(MainWindow& window, QMenu* menu, const std::vector<MenuEntry>& entries) {
    for (const MenuEntry& entry : entries) {
        switch (entry.kind) {
            case MenuEntry::Kind::Separator:
                menu->addSeparator();
                break;
            case MenuEntry::Kind::Submenu:
                add_entries(window, menu->addMenu(QString::fromStdString(entry.caption)), entry.children);
                break;
            case MenuEntry::Kind::Item: {
                QAction* action = menu->addAction(QString::fromStdString(entry.caption));
                action->setData(entry.id);
                const int id = entry.id;
                QObject::connect(action, &QAction::triggered, &window,
                                 [&window, id] { window.run_command(id); });
                break;
            }
        }
    }
}

}  // namespace

// Each list gives the fallback families for the stored name, tried in the order listed.
void install_font_substitutions() {
    QFont::insertSubstitutions(QStringLiteral("Malgun Gothic"),
                               {QStringLiteral("NanumGothic"), QStringLiteral("Noto Sans CJK KR"),
                                QStringLiteral("Noto Sans KR"), QStringLiteral("DejaVu Sans")});
    QFont::insertSubstitutions(
        QStringLiteral("Segoe UI"),
        {QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans"), QStringLiteral("NanumGothic")});
    QFont::insertSubstitutions(QStringLiteral("Consolas"),
                               {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("NanumGothicCoding")});
}

// The editor exists before `setCentralWidget`; the menu and prompt timers are set up before
// `init_session` and the first title update.
MainWindow::MainWindow()
    : editor_(new EditorWidget(*this)),
      dialogs_(std::make_unique<QtDialogs>(this)),
      files_(std::make_unique<StoreDocumentFiles>()) {
    install_font_substitutions();
    setObjectName(QStringLiteral("TivraMainWindow"));
    resize(1000, 750);
    setAcceptDrops(true);
    setCentralWidget(editor_);
    build_menu();
    install_prompt_timers();
    init_session();
    update_window_title(*this);
    editor_->setFocus();
}

// Prompt work ends first; `on_window_destroyed` runs here only if no accepted closeEvent ran it
// already.
MainWindow::~MainWindow() {
    end_prompt_work();
    if (!destroyed_) on_window_destroyed();
}

void MainWindow::build_menu() {
    for (const Menu& menu : main_menu()) {
        add_entries(*this, menuBar()->addMenu(QString::fromStdString(menu.title)), menu.entries);
    }
}

void MainWindow::run_command(int id) {
    on_command(*this, *files_, id);
}

// For example, "a[*].txt" becomes "a[*][*].txt", which Qt shows as "a[*].txt" instead of treating
// it as the modified mark.
void MainWindow::set_title(const std::string& title) {
    // "[*]" is Qt's placeholder for the modified mark; a file name may hold it literally.
    setWindowTitle(QString::fromStdString(title).replace(QStringLiteral("[*]"), QStringLiteral("[*][*]")));
}

void MainWindow::repaint() {
    editor_->update();
}

std::optional<std::string> MainWindow::clipboard_text() {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return std::nullopt;
    const QString text = clipboard->text();
    // An empty clipboard and a missing one both give nullopt.
    if (text.isEmpty()) return std::nullopt;
    return text.toStdString();
}

void MainWindow::set_clipboard_text(const std::string& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(QString::fromStdString(text));
}

// The QPointer turns null once the deleted window is gone; `is_closed` covers the time between
// reject and that deletion.
FindWindow* MainWindow::find_window() const {
    return find_window_ != nullptr && !find_window_->is_closed() ? find_window_.data() : nullptr;
}

// An open window is only brought to the front; otherwise a new one is created, owned by this
// window and using it as its shell.
void MainWindow::show_find_replace() {
    if (FindWindow* open = find_window()) {
        open->raise();
        open->activateWindow();
        return;
    }
    find_window_ = new FindWindow(this, *this);
    find_window_->show();
    find_window_->activateWindow();
}

// `close()` delivers closeEvent before returning, so the flag skips the discard question only for
// this call; it is reset so that a close the user starts still asks.
void MainWindow::close_window() {
    close_confirmed_ = true;
    close();
    close_confirmed_ = false;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // A refused discard ignores the event and keeps the window open and undestroyed.
    if (!close_confirmed_ && !confirm_discard_changes(*this, *files_)) {
        event->ignore();
        return;
    }
    if (!destroyed_) {
        destroyed_ = true;
        on_window_destroyed();
    }
    event->accept();
}

}  // namespace tivra
