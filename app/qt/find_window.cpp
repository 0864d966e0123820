/*
 * Runs the Find & Replace tool window: the constructor lays out two fields and three buttons at
 * fixed pixel positions and wires the buttons to the window's own slots. At click time, Find Next
 * and Replace read the fields and pass the text to the find_window_* functions together with the
 * shell. Closing goes through reject(), which marks the window closed and schedules its deletion,
 * so `is_closed()` turns true before the object is gone.
 */
#include "app/qt/find_window.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/find_replace.h"
#include "app/globals.h"
#include "app/qt/qt_text.h"

namespace tivra {
namespace {

// Every field value passes through `utf16_of`, then `find_field_text`, before it reaches the find
// logic.
std::string field_text(const QLineEdit* field) {
    return find_field_text(utf16_of(field->text()));
}

}  // namespace

// The find field starts with `g_find_text`; the replace field always starts empty.
FindWindow::FindWindow(QWidget* owner, Shell& shell)
    : QDialog(owner, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint),
      shell_(shell),
      find_field_(new QLineEdit(QString::fromStdString(g_find_text), this)),
      replace_field_(new QLineEdit(this)),
      find_next_button_(new QPushButton(QStringLiteral("Find Next"), this)),
      replace_button_(new QPushButton(QStringLiteral("Replace"), this)),
      close_button_(new QPushButton(QStringLiteral("Close"), this)) {
    setWindowTitle(QStringLiteral("Find & Replace"));
    setModal(false);
    resize(400, 150);
    (new QLabel(QStringLiteral("Find:"), this))->setGeometry(10, 15, 50, 20);
    find_field_->setGeometry(65, 12, 200, 22);
    (new QLabel(QStringLiteral("Replace:"), this))->setGeometry(10, 48, 55, 20);
    replace_field_->setGeometry(65, 45, 200, 22);
    find_next_button_->setGeometry(280, 10, 100, 26);
    replace_button_->setGeometry(280, 43, 100, 26);
    close_button_->setGeometry(280, 78, 100, 26);
    // As the default button, Find Next also runs when Enter is pressed in either field.
    find_next_button_->setDefault(true);
    // Tab order follows the controls' order: Find, Replace, then the buttons.
    setTabOrder(find_field_, replace_field_);
    setTabOrder(replace_field_, find_next_button_);
    setTabOrder(find_next_button_, replace_button_);
    setTabOrder(replace_button_, close_button_);
    connect(find_next_button_, &QPushButton::clicked, this, &FindWindow::find_next);
    connect(replace_button_, &QPushButton::clicked, this, &FindWindow::replace);
    connect(close_button_, &QPushButton::clicked, this, &FindWindow::reject);
    find_field_->setFocus();
}

// Unknown ids, including zero, give null.
QWidget* FindWindow::control(int id) const {
    switch (id) {
        case kFindNext:
            return find_next_button_;
        case kClose:
            return close_button_;
        case kFindField:
            return find_field_;
        case kReplaceField:
            return replace_field_;
        case kReplace:
            return replace_button_;
        default:
            return nullptr;
    }
}

// The `closed_` guard makes a second reject (the close box after Close, say) a no-op, so deletion
// is scheduled only once; `deleteLater` lets the current signal finish before the object goes
// away.
void FindWindow::reject() {
    if (closed_) return;
    closed_ = true;
    QDialog::reject();
    deleteLater();
}

void FindWindow::find_next() {
    find_window_find_next(shell_, field_text(find_field_));
}

void FindWindow::replace() {
    find_window_replace(shell_, field_text(find_field_), field_text(replace_field_));
}

}  // namespace tivra
