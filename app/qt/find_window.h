// The modeless Find & Replace tool window: a find field that opens with the last find
// text, a replace field, and the buttons Find Next (the default: Enter), Replace and
// Close (also Esc and the close box). It stays above the main window that owns it. Its
// buttons hand the fields' texts to app/find_replace.h.
//
// Once closed it is never shown again: it deletes itself, and the main window opens a new
// one on the next request.
#pragma once

#include <QDialog>

#include "app/shell.h"

class QLineEdit;
class QPushButton;

namespace tivra {

class FindWindow : public QDialog {
    Q_OBJECT

public:
    // The controls' ids.
    enum ControlId : int {
        kFindNext = 1,
        kClose = 2,
        kFindField = 101,
        kReplaceField = 102,
        kReplace = 103,
    };

    FindWindow(QWidget* owner, Shell& shell);

    // The control with this id, or null.
    QWidget* control(int id) const;
    bool is_closed() const { return closed_; }

public slots:
    // Esc, the close box and the Close button.
    void reject() override;

private:
    void find_next();
    void replace();

    Shell& shell_;
    QLineEdit* find_field_;
    QLineEdit* replace_field_;
    QPushButton* find_next_button_;
    QPushButton* replace_button_;
    QPushButton* close_button_;
    bool closed_ = false;
};

}  // namespace tivra
