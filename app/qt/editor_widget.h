// The editor: the main window's client area, painted by the program itself. It maps key
// presses, typed and committed text and input-method composition onto the editor
// actions of app/editor.h and the window's commands.
#pragma once

#include <QWidget>

#include "app/qt/editor_painter.h"

namespace tivra {

class MainWindow;

class EditorWidget : public QWidget {
    Q_OBJECT

public:
    explicit EditorWidget(MainWindow& window);

    const EditorPainter& painter() const { return painter_; }
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    // Tab is a character for the document, not a focus move.
    bool focusNextPrevChild(bool) override { return false; }

private:
    void typed(const QString& text);

    MainWindow& window_;
    EditorPainter painter_;
    QString preedit_;  // what the input method is composing, shown at the caret
};

}  // namespace tivra
