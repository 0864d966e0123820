#include "app/qt/qt_dialogs.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

namespace tivra {
namespace {

const QStringList kDocumentFilters = {QStringLiteral("Vrel Files (*.vrld)"), QStringLiteral("All Files (*)")};

std::optional<std::string> run_file_dialog(QWidget* owner, QFileDialog::AcceptMode mode) {
    QFileDialog dialog(owner);
    dialog.setAcceptMode(mode);
    dialog.setFileMode(mode == QFileDialog::AcceptSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.setNameFilters(kDocumentFilters);
    // Qt's own dialog honours the default suffix before it asks about overwriting.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    if (mode == QFileDialog::AcceptSave) dialog.setDefaultSuffix(QStringLiteral("vrld"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().first().toStdString();
}

}  // namespace

MessageAnswer QtDialogs::message_box(const std::string& title, const std::string& text, MessageIcon icon,
                                     MessageButtons buttons) {
    QMessageBox box(owner_);
    box.setWindowTitle(QString::fromStdString(title));
    // Texts may carry document content: never interpret them as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(text));
    switch (icon) {
        case MessageIcon::None:
            box.setIcon(QMessageBox::NoIcon);
            break;
        case MessageIcon::Information:
            box.setIcon(QMessageBox::Information);
            break;
        case MessageIcon::Question:
            box.setIcon(QMessageBox::Question);
            break;
        case MessageIcon::Error:
            box.setIcon(QMessageBox::Critical);
            break;
    }
    if (buttons == MessageButtons::YesNoCancel) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        box.setEscapeButton(QMessageBox::Cancel);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    switch (box.exec()) {
        case QMessageBox::Yes:
            return MessageAnswer::Yes;
        case QMessageBox::No:
            return MessageAnswer::No;
        case QMessageBox::Cancel:
            return MessageAnswer::Cancel;
        default:
            return buttons == MessageButtons::YesNoCancel ? MessageAnswer::Cancel : MessageAnswer::Ok;
    }
}

std::optional<std::string> QtDialogs::save_document_path() {
    return run_file_dialog(owner_, QFileDialog::AcceptSave);
}

std::optional<std::string> QtDialogs::open_document_path() {
    return run_file_dialog(owner_, QFileDialog::AcceptOpen);
}

}  // namespace tivra
