#include "app/qt/editor_widget.h"

#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>

#include "app/editor.h"
#include "app/find_replace.h"
#include "app/globals.h"
#include "app/menu_model.h"
#include "app/prompt/commands.h"
#include "app/qt/main_window.h"
#include "app/window/commands.h"

namespace tivra {

EditorWidget::EditorWidget(MainWindow& window) : QWidget(&window), window_(window) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_InputMethodEnabled);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::IBeamCursor);
}

void EditorWidget::paintEvent(QPaintEvent*) {
    const QRect old_caret = painter_.caret_rect();
    QPainter painter(this);
    painter_.paint(painter, rect(), preedit_);
    // The input method places its candidate window at the caret as last painted.
    if (painter_.caret_rect() != old_caret && QGuiApplication::inputMethod() != nullptr) {
        QGuiApplication::inputMethod()->update(Qt::ImCursorRectangle);
    }
}

void EditorWidget::typed(const QString& text) {
    editor_type_text(window_, text.toStdString());
    if (QGuiApplication::inputMethod() != nullptr)
        QGuiApplication::inputMethod()->update(Qt::ImCursorRectangle);
}

void EditorWidget::keyPressEvent(QKeyEvent* event) {
    const bool ctrl = event->modifiers().testFlag(Qt::ControlModifier);
    const int key = event->key();
    auto command = [this](int id) { on_command(window_, window_.document_files(), id); };
    // The prompt panel covers the editor while it is shown: only F5 (hide it) acts here.
    if (g_panel_visible && key != Qt::Key_F5) return;
    switch (key) {
        case Qt::Key_F5:
            command(kCmdPromptPanel);
            return;
        case Qt::Key_F3:
            find_next(window_);
            update();
            return;
        case Qt::Key_Backspace:
            editor_backspace(window_);
            return;
        default:
            break;
    }
    if (ctrl) {
        switch (key) {
            case Qt::Key_N:
                command(kCmdNew);
                break;
            case Qt::Key_O:
                command(kCmdOpen);
                break;
            case Qt::Key_S:
                command(kCmdSave);
                break;
            case Qt::Key_F:
            case Qt::Key_H:
                command(kCmdFind);
                break;
            case Qt::Key_A:
                editor_select_all(window_);
                break;
            case Qt::Key_C:
                editor_copy(window_);
                break;
            case Qt::Key_V:
                paste_into_editor_or_prompt(window_);
                break;
            case Qt::Key_X:
                editor_cut(window_);
                break;
            case Qt::Key_Z:
                editor_undo(window_);
                break;
            case Qt::Key_Y:
                editor_redo(window_);
                break;
            // The control characters of Ctrl+M and Ctrl+I are carriage return and tab.
            case Qt::Key_M:
                typed(QStringLiteral("\r"));
                break;
            case Qt::Key_I:
                typed(QStringLiteral("\t"));
                break;
            default:
                break;  // other Ctrl combinations insert nothing
        }
        return;
    }
    // Alt+letter belongs to the menu bar.
    if (event->modifiers().testFlag(Qt::AltModifier)) return;
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            typed(QStringLiteral("\r"));
            return;
        case Qt::Key_Tab:
            typed(QStringLiteral("\t"));
            return;
        default:
            break;
    }
    // Arrows, Home, End, Page Up, Page Down, Delete and the like move and change nothing:
    // they carry no text, and control characters are dropped by the typing path.
    if (!event->text().isEmpty()) typed(event->text());
}

void EditorWidget::inputMethodEvent(QInputMethodEvent* event) {
    if (!event->commitString().isEmpty()) {
        // A committed syllable ends the composition that produced it; a preedit that
        // follows in the same event starts the next one at the new caret.
        editor_composition_ended();
        typed(event->commitString());
    }
    if (!event->preeditString().isEmpty()) {
        if (!editor_composing()) editor_composition_started();
    } else {
        editor_composition_ended();
    }
    if (preedit_ != event->preeditString()) {
        preedit_ = event->preeditString();
        update();
    }
    event->accept();
}

QVariant EditorWidget::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
        case Qt::ImCursorRectangle:
            return painter_.caret_rect();
        case Qt::ImEnabled:
            return true;
        default:
            return QWidget::inputMethodQuery(query);
    }
}

}  // namespace tivra
