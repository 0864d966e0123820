#include "app/qt/qt_dialogs.h"

#include <QFileDialog>
#include <QFontDatabase>
#include <QFontDialog>
#include <QFontInfo>
#include <QMessageBox>
#include <QStringList>
#include <algorithm>

#include "app/qt/qt_text.h"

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
    // The help texts end their lines in CR LF; a label breaks lines at LF only.
    box.setText(QString::fromStdString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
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

std::optional<FontChoice> QtDialogs::choose_font(const FontChoice& initial) {
    QFont font(QString::fromStdString(initial.face));
    // A stored face that is not installed ("Malgun Gothic") opens the chooser on the font
    // that stands in for it, not on an unrelated default.
    if (!QFontDatabase::hasFamily(font.family())) font.setFamily(QFontInfo(font).family());
    font.setPixelSize(std::max(1, initial.px));
    font.setWeight(initial.bold ? QFont::Bold : QFont::Normal);
    font.setItalic(initial.italic);
    bool ok = false;
    const QFont chosen = QFontDialog::getFont(&ok, font, owner_, QString(), QFontDialog::DontUseNativeDialog);
    if (!ok) return std::nullopt;
    return font_choice_of(chosen);
}

FontChoice font_choice_of(const QFont& font) {
    FontChoice choice;
    choice.face = utf8_of(font.family());
    // The dialog answers in points; the editor measures in pixels at 96 per inch.
    choice.px = font.pixelSize() > 0 ? font.pixelSize() : qRound(font.pointSizeF() * 96.0 / 72.0);
    choice.px = std::max(1, choice.px);
    choice.bold = font.weight() >= QFont::Bold;
    choice.italic = font.italic();
    return choice;
}

std::optional<std::string> QtDialogs::open_image_path() {
    return run_file_dialog(owner_, QFileDialog::AcceptOpen, kImageFilters);
}

}  // namespace tivra
