// The Find & Replace window, the font chooser and the message boxes as widgets.
#include <QApplication>
#include <QFontDatabase>
#include <QFontDialog>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <QWindow>
#include <QtMath>
#include <functional>
#include <iostream>

#include "app/find_replace.h"
#include "app/menu_model.h"
#include "app/qt/editor_painter.h"
#include "app/qt/find_window.h"
#include "app/qt/qt_dialogs.h"
#include "app/qt/qt_text.h"
#include "core/text.h"
#include "main_window_fixture.h"

namespace tivra {
namespace {

class DialogsTest : public MainWindowTest {
protected:
    FindWindow* find_window() const { return window_->find_window(); }
    QLineEdit* field(int id) const { return qobject_cast<QLineEdit*>(find_window()->control(id)); }
    QPushButton* button(int id) const { return qobject_cast<QPushButton*>(find_window()->control(id)); }
    int find_windows_alive() const {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return static_cast<int>(window_->findChildren<FindWindow*>().size());
    }
    // Whether the hit bar's colour shows at the left edge of the paragraph drawn at `y`.
    bool bar_at(int y) { return render().pixelColor(18, y) == QColor(255, 255, 180); }
    // Runs `check` on the message box that is shown next, once the box has laid itself out;
    // `checked` is set when it runs. `check` closes the box; a check that stopped at a failure
    // before it did leaves the box to be closed here, so that the test fails rather than waits.
    // The checks of AMessageBoxShowsALongFileNameWhole under the style in use.
    void shows_a_long_file_name_whole();
    static void when_a_message_box_shows(bool& checked, std::function<void(QMessageBox*)> check) {
        QTimer::singleShot(0, [&checked, check = std::move(check)] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            QApplication::processEvents();  // the box's own deferred relayout
            checked = true;
            const QPointer<QMessageBox> shown(box);
            check(box);
            if (shown != nullptr && shown->isVisible()) shown->done(QMessageBox::Cancel);
        });
    }
};

TEST_F(DialogsTest, FindWindowOpensOnceWithItsControls) {
    g_find_text = "이전";
    key(Qt::Key_H, Qt::ControlModifier);
    FindWindow* opened = find_window();
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(opened->isVisible());
    EXPECT_FALSE(opened->isModal());
    EXPECT_EQ(opened->windowTitle(), "Find & Replace");
    EXPECT_EQ(opened->parentWidget(), window_.get());
    EXPECT_TRUE(opened->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(opened->windowType(), Qt::Tool);
    EXPECT_EQ(opened->size(), QSize(400, 150));

    EXPECT_EQ(field(FindWindow::kFindField)->text(), QStringLiteral("이전"));
    EXPECT_EQ(field(FindWindow::kReplaceField)->text(), QString());
    EXPECT_EQ(field(FindWindow::kFindField)->geometry(), QRect(65, 12, 200, 22));
    EXPECT_EQ(field(FindWindow::kReplaceField)->geometry(), QRect(65, 45, 200, 22));
    struct ButtonCase {
        int id;
        const char* text;
        QRect geometry;
        bool is_default;
    };
    for (const ButtonCase& c : {ButtonCase{FindWindow::kFindNext, "Find Next", {280, 10, 100, 26}, true},
                                ButtonCase{FindWindow::kReplace, "Replace", {280, 43, 100, 26}, false},
                                ButtonCase{FindWindow::kClose, "Close", {280, 78, 100, 26}, false}}) {
        ASSERT_NE(button(c.id), nullptr) << c.text;
        EXPECT_EQ(button(c.id)->text(), c.text);
        EXPECT_EQ(button(c.id)->geometry(), c.geometry) << c.text;
        EXPECT_EQ(button(c.id)->isDefault(), c.is_default) << c.text;
    }
    QStringList labels;
    for (const QLabel* label : opened->findChildren<QLabel*>()) labels << label->text();
    EXPECT_EQ(labels, (QStringList{"Find:", "Replace:"}));

    // Ctrl+F and the Edit menu only come back to the open window.
    key(Qt::Key_F, Qt::ControlModifier);
    window_->run_command(kCmdFind);
    EXPECT_EQ(find_window(), opened);
    EXPECT_EQ(find_windows_alive(), 1);
}

TEST_F(DialogsTest, EnterFindsEscClosesAndReopeningShowsTheLastFindText) {
    set_paragraph_texts({"one", "two abc", "three"});
    key(Qt::Key_F, Qt::ControlModifier);
    QTest::keyClicks(field(FindWindow::kFindField), "ABC");
    QTest::keyClick(field(FindWindow::kFindField), Qt::Key_Return);
    EXPECT_EQ(g_find_text, "ABC");
    EXPECT_EQ(g_cursor.caret(), (Position{1, 2, 0, 0}));
    EXPECT_TRUE(dialogs_->boxes.empty());

    QTest::keyClick(field(FindWindow::kFindField), Qt::Key_Escape);
    EXPECT_EQ(find_window(), nullptr);
    EXPECT_EQ(find_windows_alive(), 0);

    // Each way of closing ends the window; the next one opens with the last find text.
    const std::function<void(FindWindow*)> closers[] = {
        [](FindWindow* w) { w->close(); },  // the close box
        [](FindWindow* w) { QTest::mouseClick(w->control(FindWindow::kClose), Qt::LeftButton); },
        [](FindWindow* w) { QTest::keyClick(w, Qt::Key_Escape); },
    };
    for (const auto& close : closers) {
        window_->run_command(kCmdFind);
        ASSERT_NE(find_window(), nullptr);
        EXPECT_EQ(field(FindWindow::kFindField)->text(), "ABC");
        close(find_window());
        EXPECT_EQ(find_window(), nullptr);
        EXPECT_EQ(find_windows_alive(), 0);
    }
}

TEST_F(DialogsTest, FindAndReplaceAKoreanWordWithBarsDrawn) {
    set_paragraph_texts({"한국어 문서", "영어", "한국어와 한국어"});
    key(Qt::Key_H, Qt::ControlModifier);
    field(FindWindow::kFindField)->setText(QStringLiteral("한국어"));
    field(FindWindow::kReplaceField)->setText(QStringLiteral("우리말"));
    QTest::mouseClick(button(FindWindow::kFindNext), Qt::LeftButton);
    EXPECT_EQ(g_find_hits.size(), 2u);
    EXPECT_EQ(g_cursor.caret(), (Position{1, 1, 0, 0}));
    // 22-pixel lines from y = 10: the first and third paragraphs carry bars.
    EXPECT_TRUE(bar_at(9 + 11));
    EXPECT_FALSE(bar_at(9 + 22 + 11));
    EXPECT_TRUE(bar_at(9 + 44 + 11));

    // F3 moves on to the third paragraph and wraps back.
    key(Qt::Key_F3);
    EXPECT_EQ(g_cursor.caret(), (Position{1, 3, 0, 0}));
    QTest::mouseClick(button(FindWindow::kReplace), Qt::LeftButton);
    EXPECT_EQ(para_text(2), "우리말와 한국어");
    EXPECT_EQ(para_text(0), "한국어 문서");
    EXPECT_EQ(window_->windowTitle(), "* Untitled - Quorvel");
    EXPECT_EQ(g_cursor.caret(), (Position{1, 1, 0, 0}));  // the search moved on

    // Nothing from before the Replace can be undone into the changed text.
    key(Qt::Key_Z, Qt::ControlModifier);
    key(Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(para_text(2), "우리말와 한국어");
    // Typing after it is undone and redone as usual, and clears the bars.
    type(QStringLiteral("새"));
    EXPECT_TRUE(g_find_hits.empty());
    EXPECT_FALSE(bar_at(9 + 11));
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(para_text(0), "한국어 문서");
    key(Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(para_text(0), "새한국어 문서");

    field(FindWindow::kFindField)->setText(QStringLiteral("없는 말"));
    QTest::keyClick(field(FindWindow::kFindField), Qt::Key_Enter);
    ASSERT_EQ(dialogs_->boxes.size(), 1u);
    EXPECT_EQ(dialogs_->boxes[0].text, "Not found.");
    EXPECT_FALSE(bar_at(9 + 44 + 11));
}

TEST_F(DialogsTest, AFontChoiceChangesTheEditorFontAndAddsACustomStyle) {
    dialogs_->font_answers = {FontChoice{"DejaVu Serif", 16, true, false}};
    const size_t styles = g_document.char_styles().size();
    window_->run_command(kCmdFont);
    EXPECT_EQ(EditorPainter::base_font().family(), "DejaVu Serif");
    EXPECT_TRUE(EditorPainter::base_font().bold());
    ASSERT_EQ(g_document.char_styles().size(), styles + 1);
    EXPECT_EQ(g_document.char_styles().back().name, "Custom");
    EXPECT_EQ(g_document.char_styles().back().size_pt, 12.0f);
    EXPECT_EQ(window_->windowTitle(), "Untitled - Quorvel");
}

TEST_F(DialogsTest, FontsAsTheChooserReportsThem) {
    auto font = [](const char* family, std::function<void(QFont&)> set) {
        QFont f{QString::fromUtf8(family)};
        set(f);
        return f;
    };
    struct Case {
        QFont font;
        FontChoice expected;
    };
    const Case cases[] = {
        {font("Sans", [](QFont& f) { f.setPixelSize(16); }), {"Sans", 16, false, false}},
        {font("Sans", [](QFont& f) { f.setPointSize(12); }), {"Sans", 16, false, false}},
        {font("Sans", [](QFont& f) { f.setPointSizeF(10.5); }), {"Sans", 14, false, false}},
        {font("Sans", [](QFont& f) { f.setPointSizeF(0.2); }), {"Sans", 1, false, false}},
        {font("나눔고딕", [](QFont& f) { f.setPixelSize(20), f.setWeight(QFont::Bold), f.setItalic(true); }),
         {"나눔고딕", 20, true, true}},
        {font("Sans", [](QFont& f) { f.setPixelSize(20), f.setWeight(QFont::DemiBold); }),
         {"Sans", 20, false, false}},
        {font("Sans", [](QFont& f) { f.setPixelSize(20), f.setWeight(QFont::Black); }),
         {"Sans", 20, true, false}},
    };
    for (const Case& c : cases) {
        const FontChoice got = font_choice_of(c.font);
        EXPECT_EQ(got, c.expected) << got.face << " " << got.px;
    }
}

// Whether `family` names one installed family by itself: generic names ("Serif", "Monospace")
// stand for another family and list styles they do not have, and a name qualified by its
// foundry ("C059 [UKWN]", when two foundries give the same family) cannot be substituted.
bool plain_installed_family(const QString& family) {
    return !family.contains(u'[') && QFontInfo(QFont(family)).family() == family;
}

// An installed family with a face of the asked style (regular weight when only italic is
// asked), as the font database reports it; empty when no installed family has one.
std::string family_with_face(bool bold, bool italic) {
    for (const QString& family : QFontDatabase::families()) {
        if (!plain_installed_family(family)) continue;
        for (const QString& style : QFontDatabase::styles(family)) {
            if (QFontDatabase::italic(family, style) == italic &&
                (QFontDatabase::weight(family, style) >= QFont::Bold) == bold)
                return utf8_of(family);
        }
    }
    return {};
}

// The real chooser and message box, answered by a timer once they run.
TEST_F(DialogsTest, TheQtDialogsShowTheRealWidgets) {
    QtDialogs dialogs(window_.get());
    auto answer_next = [](std::function<void(QWidget*)> act) {
        QTimer::singleShot(0, [act] {
            QWidget* modal = QApplication::activeModalWidget();
            ASSERT_NE(modal, nullptr);
            act(modal);
        });
    };
    // The chooser opens on the stored face and style and hands back what it shows. The faces
    // come from what is installed: a machine may have no italic face at all.
    struct Style {
        bool bold, italic;
    };
    for (const Style style : {Style{false, true}, Style{true, false}}) {
        const std::string face = family_with_face(style.bold, style.italic);
        if (face.empty()) {
            std::cout << "no installed face is " << (style.bold ? "bold" : "italic") << "; row not checked\n";
            continue;
        }
        SCOPED_TRACE(face);
        QFont shown;
        answer_next([&shown](QWidget* modal) {
            auto* chooser = qobject_cast<QFontDialog*>(modal);
            ASSERT_NE(chooser, nullptr);
            shown = chooser->currentFont();
            chooser->accept();
        });
        const std::optional<FontChoice> kept =
            dialogs.choose_font(FontChoice{face, 16, style.bold, style.italic});
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(utf8_of(shown.family()), face);
        EXPECT_EQ(shown.italic(), style.italic);
        EXPECT_EQ(shown.weight() >= QFont::Bold, style.bold);
        EXPECT_EQ(*kept, (FontChoice{face, 16, style.bold, style.italic}));
    }

    // A face that is not installed opens on the installed font standing in for it.
    install_font_substitutions();
    const std::string fallback = utf8_of(QFontInfo(QFont(QStringLiteral("No Such Face"))).family());
    QString stand_in;  // another installed family
    for (const QString& family : QFontDatabase::families()) {
        if (utf8_of(family) != fallback && plain_installed_family(family)) {
            stand_in = family;
            break;
        }
    }
    ASSERT_FALSE(stand_in.isEmpty());
    QFont::insertSubstitution(QStringLiteral("No Such Face"), stand_in);
    QFont shown;
    answer_next([&shown](QWidget* modal) {
        shown = qobject_cast<QFontDialog*>(modal)->currentFont();
        qobject_cast<QDialog*>(modal)->reject();
    });
    EXPECT_FALSE(dialogs.choose_font(FontChoice{"No Such Face", 16, false, false}).has_value());
    EXPECT_EQ(utf8_of(shown.family()), utf8_of(stand_in));

    // Lines ending in CR LF show as lines, without stray carriage returns.
    QString text;
    answer_next([&text](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        text = box->text();
        box->accept();
    });
    dialogs.message_box("Keyboard Shortcuts", "a\r\n  b\r\n", MessageIcon::Information, MessageButtons::Ok);
    EXPECT_EQ(text, "a\n  b\n");
}

// A report taller than the screen: the box keeps its title, its whole text (scrolling
// inside it) and its OK button, and the whole box lies on the screen, so the button can
// be reached with the mouse. A short text keeps the plain box.
TEST_F(DialogsTest, AMessageBoxTallerThanTheScreenScrollsItsTextInside) {
    QtDialogs dialogs(window_.get());
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        const char* what;
        QString text;
        bool scrolls;
    };
    QString long_text;
    for (int i = 0; i < available.height() / 8; ++i)  // lines of far more than 8 pixels
        long_text += QStringLiteral("  \"paragraph_%1\": \"line of the exported document\",\n").arg(i);
    const Case cases[] = {
        {"short", QStringLiteral("a\nb\n"), false},
        {"taller than the screen", long_text, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool checked = false;
        when_a_message_box_shows(checked, [&](QMessageBox* box) {
            EXPECT_EQ(box->windowTitle(), "Export JSON");
            EXPECT_EQ(box->text(), c.text);
            EXPECT_TRUE(available.contains(box->frameGeometry())) << box->frameGeometry().height();
            QAbstractButton* ok = box->button(QMessageBox::Ok);
            ASSERT_NE(ok, nullptr);
            EXPECT_TRUE(ok->isVisible());
            EXPECT_TRUE(box->rect().contains(QRect(ok->mapTo(box, QPoint(0, 0)), ok->size())));
            auto* area = box->findChild<QScrollArea*>();
            EXPECT_EQ(area != nullptr, c.scrolls);
            if (area != nullptr) {
                auto* label = qobject_cast<QLabel*>(area->widget());
                ASSERT_NE(label, nullptr);
                EXPECT_EQ(label->text(), c.text);
                EXPECT_GT(area->verticalScrollBar()->maximum(), 0);
            }
            ok->click();
        });
        EXPECT_EQ(dialogs.message_box("Export JSON", c.text.toStdString(), MessageIcon::Information,
                                      MessageButtons::Ok),
                  MessageAnswer::Ok);
        EXPECT_TRUE(checked);
    }
}

// A message naming a file whose name is longer than the box is wide (a refused save of a name of
// 256 bytes) shows whole and as it is: the box's and the label's text are the message, with no
// character added (where the label is selectable, a copied path must name the file). The label's
// lines break inside the name, only between whole characters (never inside a surrogate pair or a
// syllable written as jamo), and between words elsewhere; every line fits the label, and the label
// shows every line. So under every style, whether its message boxes' labels are selectable or not.
TEST_F(DialogsTest, AMessageBoxShowsALongFileNameWhole) {
    const QString style_before = QApplication::style()->name();
    struct StyleBack {
        QString name;
        ~StyleBack() { QApplication::setStyle(name); }
    } const style_back{style_before};
    for (const QString& style : QStyleFactory::keys()) {
        SCOPED_TRACE(style.toStdString());
        QApplication::setStyle(style);
        shows_a_long_file_name_whole();
    }
}

void DialogsTest::shows_a_long_file_name_whole() {
    QtDialogs dialogs(window_.get());
    const QString jamo_syllable = QString::fromUtf16(u"\u1112\u1161\u11AB");  // 한, decomposed
    const QString emoji = QString::fromUtf16(u"\U0001F600");
    const QString refused = QStringLiteral("Failed to create file.\nFailed to open file: /tmp/docs/");
    const QString refusal = QStringLiteral(".vrld: File name too long");
    struct Case {
        const char* what;
        QString lead;  // the text before the name, its folder last
        QString name;
        QString after;  // the text after the name
    };
    const Case cases[] = {
        {"one letter", refused, QString(251, QLatin1Char('n')), refusal},
        {"characters outside the basic plane", refused, emoji.repeated(63), refusal},
        {"syllables written as jamo", refused, jamo_syllable.repeated(28), refusal},
        {"a question in lines of its own after it", QStringLiteral("/tmp/docs/"),
         QString(200, QLatin1Char('n')),
         QStringLiteral(".vrld: another file has taken its name since it was opened.\n\n"
                        "Replace it with this document?")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString& lead = c.lead;
        const QString text = lead + c.name + c.after;
        bool checked = false;
        when_a_message_box_shows(checked, [&](QMessageBox* box) {
            EXPECT_EQ(box->text(), text);
            const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
            EXPECT_TRUE(available.contains(box->frameGeometry()));
            auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->text(), text);
            EXPECT_TRUE(box->rect().contains(QRect(label->mapTo(box, QPoint(0, 0)), label->size())));
            // The lines as the label has laid them out.
            auto* document = label->findChild<QTextDocument*>();
            ASSERT_NE(document, nullptr);
            EXPECT_EQ(document->toPlainText(), text);
            EXPECT_LE(qCeil(document->size().height()), label->contentsRect().height());
            QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, text);
            const qsizetype name_start = lead.size() - QStringLiteral("/tmp/docs/").size();
            const qsizetype name_end = lead.size() + c.name.size();
            int lines = 0;
            for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
                QTextLayout* layout = block.layout();
                for (int i = 0; i < layout->lineCount(); ++i, ++lines) {
                    const QTextLine line = layout->lineAt(i);
                    const qsizetype start = block.position() + line.textStart();
                    EXPECT_LE(line.naturalTextWidth(), label->contentsRect().width())
                        << text.mid(start, line.textLength()).toStdString();
                    if (line.textStart() == 0) continue;
                    characters.setPosition(start);
                    EXPECT_TRUE(characters.isAtBoundary()) << start;
                    const bool after_space = text.at(start - 1).isSpace();
                    EXPECT_TRUE(after_space || (start > name_start && start < name_end)) << start;
                }
            }
            EXPECT_GE(lines, 4);  // the name takes more than one line
            box->button(QMessageBox::Ok)->click();
        });
        dialogs.message_box("Save Error", text.toStdString(), MessageIcon::Error, MessageButtons::Ok);
        EXPECT_TRUE(checked);
    }
}

// "Not found." asked from the Find & Replace window belongs to that window (it is the
// box's transient parent), so that a window manager stacks it above the window, not hidden
// behind it, and gives the keys back to that window when it closes.
TEST_F(DialogsTest, AMessageBoxFromTheFindWindowBelongsToIt) {
    window_->set_dialogs(std::make_unique<QtDialogs>(window_.get()));
    set_paragraph_texts({"one"});
    window_->run_command(kCmdFind);
    ASSERT_NE(find_window(), nullptr);
    find_window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(find_window()));
    QTest::keyClicks(field(FindWindow::kFindField), "zzz");
    bool checked = false;
    when_a_message_box_shows(checked, [&](QMessageBox* box) {
        EXPECT_EQ(box->text(), "Not found.");
        EXPECT_EQ(box->parentWidget(), find_window());
        ASSERT_NE(box->windowHandle(), nullptr);
        EXPECT_EQ(box->windowHandle()->transientParent(), find_window()->windowHandle());
        box->button(QMessageBox::Ok)->click();
    });
    QTest::keyClick(field(FindWindow::kFindField), Qt::Key_Return);
    EXPECT_TRUE(checked);
    ASSERT_NE(find_window(), nullptr);
    QApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), find_window());
    EXPECT_EQ(QApplication::focusWidget(), field(FindWindow::kFindField));
}

}  // namespace
}  // namespace tivra
