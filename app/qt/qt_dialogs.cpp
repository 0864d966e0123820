#include "app/qt/qt_dialogs.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontDialog>
#include <QFontInfo>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringList>
#include <QTextDocument>
#include <QTextOption>
#include <QtMath>
#include <algorithm>

#include "app/qt/qt_text.h"

namespace tivra {
namespace {

const QStringList kDocumentFilters = {QStringLiteral("Vrel Files (*.vrld)"), QStringLiteral("All Files (*)")};
// File names on Linux are case-sensitive: the upper-case forms are listed too.
const QStringList kImageFilters = {
    QStringLiteral(
        "Images (*.png *.jpg *.jpeg *.bmp *.gif *.webp *.tiff *.PNG *.JPG *.JPEG *.BMP *.GIF *.WEBP "
        "*.TIFF)"),
    QStringLiteral("All Files (*)")};

// Room kept for the title bar and borders a window manager adds around a box, as long as
// the box has not been framed yet and its frame cannot be measured.
constexpr int kFrameAllowance = 48;

// A message box that fits the screen it shows on. A text too tall for it (a long report)
// scrolls inside the box, so that the title and the OK button stay on the screen and
// within reach of the mouse.
class ScreenFittingMessageBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);  // sizes the box to its whole text
        if (QLabel* shown = label()) shown->installEventFilter(this);
        fit();
    }
    // At a layout request the box sizes itself again for lines that break between words only:
    // it is sized again for the lines below.
    bool event(QEvent* event) override {
        const bool handled = QMessageBox::event(event);
        if (event->type() == QEvent::LayoutRequest && isVisible()) fit();
        return handled;
    }
    // The label lays its lines out anew, breaking between words only, whenever its text or size
    // changed: they are broken inside long words again before it paints them. A label that has no
    // text document of its own is painted here from the box's document.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && watched == label()) {
            wrap_words_wider_than_a_line();
            if (own_lines_ != nullptr) {
                paint_own_lines();
                return true;
            }
        }
        return QMessageBox::eventFilter(watched, event);
    }

private:
    QLabel* label() const { return findChild<QLabel*>(QStringLiteral("qt_msgbox_label")); }

    void fit() {
        const bool wraps = wrap_words_wider_than_a_line();
        if (scrolls_ || layout() == nullptr) return;
        if (wraps) {
            // The widest box leaves the box's frame on the screen.
            const QScreen* shown_on = screen();
            const int frame = frameGeometry().width() - width();
            const int most = shown_on != nullptr ? shown_on->availableGeometry().width() - frame : width();
            const int box_width = std::min(width(), most);
            fit_label_height(box_width - (width() - label()->width()));
            setFixedSize(box_width, layout()->totalHeightForWidth(box_width));
        }
        fit_to_screen();
    }

    // A label wraps its text between words only, so a word wider than the box may grow (a long
    // file name) would run past its edge and lose its end, which is where the reason is. The
    // label's lines break inside such a word too, between two whole characters as the reader sees
    // them (never inside a surrogate pair, before a combining mark or between the jamo of one
    // Hangul syllable), and between words elsewhere; the text itself stays as it is. A label with a
    // text document of its own (a selectable one) sets its lines' wrapping whenever it lays out a
    // changed text, so it lays its text out first; a label without one (a style whose message
    // boxes are not selectable) draws its text in one call that cannot break inside a word, so its
    // lines are laid out and painted from a document of the box's own. Returns whether the label's
    // lines wrap (a box whose lines all fit leaves them as they are).
    bool wrap_words_wider_than_a_line() {
        QLabel* shown = label();
        if (shown == nullptr || !shown->wordWrap()) return false;
        (void)shown->heightForWidth(shown->width());
        auto* document = shown->findChild<QTextDocument*>();
        if (document == nullptr) {
            own_lines_ = new QTextDocument(shown);
            own_lines_->setDocumentMargin(0);
            document = own_lines_;
        }
        if (document == own_lines_ &&
            (document->toPlainText() != shown->text() || document->defaultFont() != shown->font())) {
            own_lines_->setDefaultFont(shown->font());
            own_lines_->setPlainText(shown->text());
        }
        QTextOption option = document->defaultTextOption();
        if (option.wrapMode() != QTextOption::WrapAtWordBoundaryOrAnywhere) {
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            document->setDefaultTextOption(option);
        }
        return true;
    }

    // The label, `width` wide, is made as tall as its lines wrapped as above: the box's own lines,
    // or a copy of the label's own document laid out here. The label itself measures its lines as
    // they were wrapped when it last laid them out, which may be fewer.
    void fit_label_height(int width) {
        QLabel* shown = label();
        QTextDocument* lines = own_lines_;
        if (lines == nullptr) {
            const QTextDocument* own = shown->findChild<QTextDocument*>();
            lines = &measure_;
            if (measure_.toPlainText() != own->toPlainText()) measure_.setPlainText(own->toPlainText());
            measure_.setDefaultFont(own->defaultFont());
            measure_.setDocumentMargin(own->documentMargin());
            measure_.setDefaultTextOption(own->defaultTextOption());
        }
        const QMargins margins = shown->contentsMargins();
        lines->setTextWidth(std::max(1, width - margins.left() - margins.right()));
        shown->setMinimumHeight(qCeil(lines->size().height()) + margins.top() + margins.bottom());
    }

    void paint_own_lines() {
        QLabel* shown = label();
        const QRect area = shown->contentsRect();
        own_lines_->setTextWidth(area.width());
        QPainter painter(shown);
        painter.translate(area.topLeft());
        QAbstractTextDocumentLayout::PaintContext context;
        context.palette = shown->palette();
        context.palette.setColor(QPalette::Text, shown->palette().color(shown->foregroundRole()));
        context.clip = QRectF(0, 0, area.width(), area.height());
        own_lines_->documentLayout()->draw(&painter, context);
    }

    void fit_to_screen() {
        const QScreen* shown_on = screen();
        QLabel* text = label();
        if (shown_on == nullptr || text == nullptr || layout() == nullptr) return;
        const QRect available = shown_on->availableGeometry();
        const int frame = std::max(frameGeometry().height() - height(), kFrameAllowance);
        const int max_height = available.height() - frame;
        if (height() <= max_height) return;

        // The label moves into a scroll area that takes its place in the box's layout. The
        // area's minimum size is what the box sizes itself by from now on: the label's width
        // and a scroll bar, and the height the screen leaves beside the box's other parts.
        auto* area = new QScrollArea(this);
        area->setFrameShape(QFrame::NoFrame);
        area->setWidgetResizable(true);
        area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        const int rest = height() - text->height();
        const int label_width = text->width();
        delete layout()->replaceWidget(text, area);
        area->setWidget(text);
        area->setMinimumSize(label_width + area->verticalScrollBar()->sizeHint().width(),
                             std::max(1, max_height - rest));
        scrolls_ = true;
        setFixedSize(layout()->totalMinimumSize().expandedTo(QSize(width(), 0)).width(), max_height);
        // Placed again for the new size: over the window, kept on the screen with room for
        // the frame (the dialog's own placement estimates it from the framed main window).
        adjustPosition(parentWidget());
    }

    bool scrolls_ = false;
    QPointer<QTextDocument> own_lines_;  // the label's lines when it has no document of its own
    QTextDocument measure_;              // else a copy of the label's document, for its height
};

// Gives the keys back to a window when a modal dialog over it closes. Window managers
// differ in where they put the focus then (some give it to the main window rather than
// to the Find & Replace window the box was asked from), and without one nobody does.
class ActivationReturn {
public:
    explicit ActivationReturn(QWidget* window) : window_(window) {}
    ActivationReturn(const ActivationReturn&) = delete;
    ActivationReturn& operator=(const ActivationReturn&) = delete;
    ~ActivationReturn() {
        if (window_ != nullptr && window_->isVisible()) window_->activateWindow();
    }

private:
    QPointer<QWidget> window_;
};

std::optional<std::string> run_file_dialog(QWidget* owner, QFileDialog::AcceptMode mode,
                                           const QStringList& filters = kDocumentFilters) {
    const ActivationReturn keys_back(owner);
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
    // The box belongs to the window the user is working in: asked from the Find & Replace
    // window ("Not found."), it stacks above that window instead of opening hidden behind
    // it, and the keys go back to that window when it closes.
    QWidget* active = QApplication::activeWindow();
    QWidget* parent = active != nullptr ? active : owner_;
    const ActivationReturn keys_back(parent);
    ScreenFittingMessageBox box(parent);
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
    } else if (buttons == MessageButtons::YesNo || buttons == MessageButtons::YesNoDefaultNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        if (buttons == MessageButtons::YesNoDefaultNo) box.setDefaultButton(QMessageBox::No);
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
            return buttons == MessageButtons::Ok ? MessageAnswer::Ok : MessageAnswer::No;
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
    const ActivationReturn keys_back(owner_);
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
