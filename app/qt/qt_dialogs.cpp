#include "app/qt/qt_dialogs.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

namespace tivra {
namespace {

const QStringList kDocumentFilters = {QStringLiteral("Vrel Files (*.vrld)"), QStringLiteral("All Files (*)")};
// File names on Linux are case-sensitive: the upper-case forms are listed too.
const QStringList kImageFilters = {
    QStringLiteral("Images (*.png *.jpg *.jpeg *.bmp *.gif *.webp *.tiff *.PNG *.JPG *.JPEG *.BMP *.GIF *.WEBP "
                   "*.TIFF)"),
    QStringLiteral("All Files (*)")};

std::optional<std::string> run_file_dialog(QWidget* owner, QFileDialog::AcceptMode mode,
                                           const QStringList& filters = kDocumentFilters) {
    QFileDialog dialog(owner);
    dialog.setAcceptMode(mode);
    dialog.setFileMode(mode == QFileDialog::AcceptSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.setNameFilters(filters);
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
        case MessageIcon::Warning:
            box.setIcon(QMessageBox::Warning);
            break;
        case MessageIcon::Error:
            box.setIcon(QMessageBox::Critical);
            break;
    }
    if (buttons == MessageButtons::YesNoCancel) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        box.setEscapeButton(QMessageBox::Cancel);
    } else if (buttons == MessageButtons::YesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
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
            if (buttons == MessageButtons::YesNoCancel) return MessageAnswer::Cancel;
            return buttons == MessageButtons::YesNo ? MessageAnswer::No : MessageAnswer::Ok;
    }
}

std::optional<std::string> QtDialogs::save_document_path() {
    return run_file_dialog(owner_, QFileDialog::AcceptSave);
}

std::optional<std::string> QtDialogs::open_document_path() {
    return run_file_dialog(owner_, QFileDialog::AcceptOpen);
}

std::optional<std::string> QtDialogs::open_image_path() {
    return run_file_dialog(owner_, QFileDialog::AcceptOpen, kImageFilters);
}

}  // namespace tivra
