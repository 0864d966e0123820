#include "app/qt/prompt_panel_widget.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>

#include "app/menu_model.h"
#include "app/prompt/commands.h"
#include "app/prompt/panel.h"
#include "app/qt/main_window.h"
#include "app/qt/qt_text.h"
#include "app/window/commands.h"
#include "core/text.h"

namespace tivra {
namespace {

QString to_qstring(const std::u16string& text) {
    return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

// UTF-8 to QString through the program's own decoder (invalid bytes become U+FFFD the
// same way everywhere), with CR LF and lone CR turned into LF.
QString display_text(const std::string& utf8) {
    std::string lf;
    lf.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        if (utf8[i] == '\r') {
            if (i + 1 < utf8.size() && utf8[i + 1] == '\n') continue;
            lf.push_back('\n');
        } else {
            lf.push_back(utf8[i]);
        }
    }
    return to_qstring(utf8_to_wide(lf));
}

QTextCharFormat char_format(const OutputFormat& format) {
    QTextCharFormat f;
    f.setFontFamilies({QString::fromLatin1(format.face.data(), static_cast<qsizetype>(format.face.size()))});
    f.setFontPointSize(format.size_twips / 20.0);
    f.setForeground(QColor::fromRgb(static_cast<QRgb>(format.rgb)));
    f.setFontWeight(format.bold ? QFont::Bold : QFont::Normal);
    f.setFontItalic(false);
    return f;
}

}  // namespace

// The one-line input: Enter runs the line, F5 hides the panel, Up and Down browse the
// history. Every key stays here.
class PromptInput : public QLineEdit {
public:
    PromptInput(MainWindow& window, QWidget* parent) : QLineEdit(parent), window_(window) {
        setAcceptDrops(false);
        setMaxLength(32767);
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        switch (event->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
                window_.run_command(kCmdRun);
                break;
            case Qt::Key_F5:
                window_.run_command(kCmdPromptPanel);
                break;
            case Qt::Key_Up:
                if (!history_up()) QLineEdit::keyPressEvent(event);
                break;
            case Qt::Key_Down:
                if (!history_down()) QLineEdit::keyPressEvent(event);
                break;
            default:
                QLineEdit::keyPressEvent(event);
                break;
        }
        event->accept();
    }

private:
    MainWindow& window_;
};

// The read-only output. Keys move and select in it, and go no further.
class PromptOutput : public QTextEdit {
public:
    explicit PromptOutput(QWidget* parent) : QTextEdit(parent) {
        setReadOnly(true);
        setAcceptRichText(false);
        setAcceptDrops(false);
        viewport()->setAcceptDrops(false);
        setUndoRedoEnabled(false);
        setFrameShape(QFrame::StyledPanel);
        setFrameShadow(QFrame::Sunken);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        setLineWrapMode(QTextEdit::WidgetWidth);
        QPalette p = palette();
        p.setColor(QPalette::Base, QColor(252, 252, 252));
        p.setColor(QPalette::Text, QColor(30, 30, 30));
        setPalette(p);
        QFont font(QStringLiteral("Consolas"));
        font.setPointSizeF(10.0);
        document()->setDefaultFont(font);
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_F5) {
            event->accept();
            return;
        }
        QTextEdit::keyPressEvent(event);
        event->accept();
    }
};

PromptPanelWidget::PromptPanelWidget(MainWindow& window)
    : QWidget(&window),
      output_(new PromptOutput(this)),
      providers_(new QComboBox(this)),
      input_(new PromptInput(window, this)),
      run_(new QPushButton(QStringLiteral("Run"), this)) {
    setObjectName(QStringLiteral("PromptPanel"));
    setAutoFillBackground(true);
    setAcceptDrops(false);
    providers_->setAcceptDrops(false);
    providers_->setMaxVisibleItems(8);
    run_->setDefault(true);
    run_->setFocusPolicy(Qt::TabFocus);
    // After a choice in the box the keys go back to the input, so the next command can be
    // typed at once (and F5 hides the panel): the box itself has no use for them.
    QObject::connect(providers_, &QComboBox::activated, this, [this](int index) {
        on_provider_selected(index);
        input_->setFocus();
    });
    QObject::connect(run_, &QPushButton::clicked, this, [&window] { window.run_command(kCmdRun); });
    lay_out();
}

void PromptPanelWidget::focus_input() {
    input_->setFocus();
}

void PromptPanelWidget::resizeEvent(QResizeEvent*) {
    lay_out();
}

// Output over the whole width down to 57 pixels above the bottom; the provider box, the
// input and the Run button in a row 28 pixels above it.
void PromptPanelWidget::lay_out() {
    const int w = width();
    const int h = height();
    output_->setGeometry(0, 0, w, std::max(0, h - 57));
    providers_->setGeometry(2, h - 28, 180, 24);
    input_->setGeometry(186, h - 28, std::max(0, w - 247), 24);
    run_->setGeometry(w - 57, h - 28, 55, 24);
}

void PromptPanelWidget::show_output(const RenderedOutput& rendered) {
    output_->setUpdatesEnabled(false);
    output_->clear();
    QTextCursor cursor(output_->document());
    cursor.beginEditBlock();  // one layout pass for all runs
    for (const OutputRun& run : rendered.runs) {
        QTextCharFormat format = char_format(run.format);
        if (rendered.plain) format = QTextCharFormat();
        cursor.insertText(to_qstring(run.text), format);
    }
    cursor.endEditBlock();
    output_->setUpdatesEnabled(true);
    output_->moveCursor(QTextCursor::Start);
    output_->verticalScrollBar()->setValue(0);
}

void PromptPanelWidget::set_output_text(const std::string& text) {
    // setPlainText gives the new text the cursor's format, which a styled output leaves
    // behind (a bold blue heading, say): start from the output's own default instead.
    output_->setCurrentCharFormat(QTextCharFormat());
    output_->setPlainText(display_text(text));
}

void PromptPanelWidget::append_output(const std::string& text) {
    QTextCursor cursor(output_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(display_text(text));
    output_->setTextCursor(cursor);
    output_->ensureCursorVisible();
}

std::string PromptPanelWidget::output_text() const {
    const QString text = output_->toPlainText();
    return utf8_of(text);
}

std::u16string PromptPanelWidget::input_text() const {
    const QString text = input_->text();
    return std::u16string(utf16_of(text));
}

void PromptPanelWidget::set_input_text(const std::string& text) {
    input_->setText(to_qstring(utf8_to_wide(text)));
    input_->end(false);
}

void PromptPanelWidget::clear_input() {
    input_->clear();
}

void PromptPanelWidget::edit(PanelEdit action) {
    // The panel's widget that had the focus before the menu opened: the output, or else
    // the input (also when the provider box or the Run button had it). The output is
    // read-only, so Undo, Redo, Cut and Paste change nothing there.
    if (focusWidget() == output_) {
        if (action == PanelEdit::Copy) output_->copy();
        if (action == PanelEdit::SelectAll) output_->selectAll();
        output_->setFocus();
        return;
    }
    switch (action) {
        case PanelEdit::Undo:
            input_->undo();
            break;
        case PanelEdit::Redo:
            input_->redo();
            break;
        case PanelEdit::Cut:
            input_->cut();
            break;
        case PanelEdit::Copy:
            input_->copy();
            break;
        case PanelEdit::Paste:
            input_->paste();
            break;
        case PanelEdit::SelectAll:
            input_->selectAll();
            break;
    }
    input_->setFocus();
}

void PromptPanelWidget::set_provider_items(const std::vector<std::string>& items, size_t selected) {
    const QSignalBlocker block(providers_);
    providers_->clear();
    for (const std::string& item : items) providers_->addItem(to_qstring(utf8_to_wide(item)));
    providers_->setCurrentIndex(selected < items.size() ? static_cast<int>(selected) : -1);
}

}  // namespace tivra
