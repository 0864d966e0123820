#include "app/qt/main_window.h"

#include "app/qt/editor_painter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QInputMethodEvent>
#include <QMenuBar>
#include <QTest>
#include <QWindow>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "app/globals.h"
#include "app/menu_model.h"
#include "app/qt/editor_widget.h"
#include "app/store_document_files.h"
#include "app/window/session.h"
#include "core/text.h"
#include "document/commands.h"
#include "main_window_fixture.h"
#include "platform/app_path.h"

namespace tivra {
namespace {

TEST_F(MainWindowTest, StartsWithAnUntitledDocumentAndTheMenuBar) {
    EXPECT_EQ(window_->windowTitle(), "Untitled - Quorvel");
    EXPECT_EQ(window_->size(), QSize(1000, 750));
    QStringList titles;
    for (QAction* menu : window_->menuBar()->actions()) titles << menu->text();
    EXPECT_EQ(titles, (QStringList{"File", "Edit", "Format", "AI", "Help"}));

    // Every item of the table is in the bar with its id and caption.
    std::map<int, QString> captions;
    std::function<void(QMenu*)> collect = [&](QMenu* menu) {
        for (QAction* action : menu->actions()) {
            if (action->menu() != nullptr) {
                captions[-1] = action->text();
                collect(action->menu());
            } else if (!action->isSeparator()) {
                captions[action->data().toInt()] = action->text();
            }
        }
    };
    for (QAction* menu : window_->menuBar()->actions()) collect(menu->menu());
    EXPECT_EQ(captions[kCmdSave], "Save\tCtrl+S");
    EXPECT_EQ(captions[kCmdTranslateJapanese], "日本語 (Japanese)");
    EXPECT_EQ(captions[kCmdHelpUsage], "How to Use / 사용법");
    EXPECT_EQ(captions[-1], "번역 (Translate)");
    EXPECT_EQ(captions.size(), 31u);  // 30 items and the submenu
}

TEST_F(MainWindowTest, KeysEditTheDocument) {
    QTest::keyClicks(editor_, "abc");
    type(QStringLiteral("한"));
    EXPECT_EQ(para_text(0), "abc한");
    EXPECT_EQ(window_->windowTitle(), "* Untitled - Quorvel");

    key(Qt::Key_Backspace);
    EXPECT_EQ(para_text(0), "abc");
    // Keys that move or delete forward change nothing; Ctrl+letters insert nothing.
    for (Qt::Key k : {Qt::Key_Left, Qt::Key_Right, Qt::Key_Up, Qt::Key_Down, Qt::Key_Home, Qt::Key_End,
                      Qt::Key_PageUp, Qt::Key_PageDown, Qt::Key_Delete, Qt::Key_Escape}) {
        key(k);
    }
    key(Qt::Key_B, Qt::ControlModifier);
    key(Qt::Key_Q, Qt::ControlModifier);
    key(Qt::Key_D, Qt::AltModifier);
    EXPECT_EQ(para_text(0), "abc");

    key(Qt::Key_Tab);
    key(Qt::Key_I, Qt::ControlModifier);
    EXPECT_EQ(para_text(0), "abc\t\t");
    key(Qt::Key_Return);
    key(Qt::Key_M, Qt::ControlModifier);
    EXPECT_EQ(g_document.section_at(0).paragraphs.size(), 3u);

    key(Qt::Key_Z, Qt::ControlModifier);
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(g_document.section_at(0).paragraphs.size(), 1u);
    key(Qt::Key_Y, Qt::ControlModifier | Qt::ShiftModifier);  // extra Shift does not matter
    EXPECT_EQ(g_document.section_at(0).paragraphs.size(), 2u);
}

TEST_F(MainWindowTest, TypingAfterUndoOfEnterArrives) {
    key(Qt::Key_N, Qt::ControlModifier);
    QTest::keyClicks(editor_, "abc");
    key(Qt::Key_Return);
    key(Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClicks(editor_, "xyz");
    ASSERT_EQ(g_document.section_at(0).paragraphs.size(), 1u);
    EXPECT_EQ(para_text(0), "abcxyz");

    key(Qt::Key_Return);
    key(Qt::Key_Z, Qt::ControlModifier);
    key(Qt::Key_Y, Qt::ControlModifier);
    QTest::keyClicks(editor_, "2");
    EXPECT_EQ(g_document.plain_text(), "abcxyz\n2\n");
    // Every key went into the document, so undoing them all gives the empty document back.
    while (g_edit_history.can_undo()) key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(g_document.plain_text(), "\n");
}

// A paragraph longer than one stored record comes back from a file as the one run it was, so
// Select All, typing and Cut act on all of it as before saving.
TEST_F(MainWindowTest, ReopenedLongParagraphBehavesAsBeforeSaving) {
    std::string long_text;
    for (int i = 0; long_text.size() < 10000; ++i) long_text += i % 3 ? "한글 " : "text ";
    QGuiApplication::clipboard()->setText(QString::fromStdString(long_text));
    key(Qt::Key_V, Qt::ControlModifier);
    const std::string path = (dir_ / "long.vrld").string();
    dialogs_->save_paths = {path};
    key(Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(dialogs_->boxes.empty()) << dialogs_->boxes[0].text;

    key(Qt::Key_N, Qt::ControlModifier);
    dialogs_->open_paths = {path};
    key(Qt::Key_O, Qt::ControlModifier);
    ASSERT_EQ(g_document.section_at(0).paragraphs.size(), 1u);
    EXPECT_EQ(g_document.section_at(0).paragraphs[0].runs.size(), 1u);

    key(Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(editor_, "end");
    // Compared as a whole, with only where the typed text went shown on failure.
    EXPECT_TRUE(para_text(0) == long_text + "end")
        << "typed text at byte " << para_text(0).find("end") << " of " << para_text(0).size();

    key(Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(para_text(0).size(), 0u);
    EXPECT_TRUE(QGuiApplication::clipboard()->text().toStdString() == long_text + "end");
}

TEST_F(MainWindowTest, CopyCutAndPasteGoThroughTheClipboard) {
    type(QStringLiteral("가나"));
    key(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("가나"));
    key(Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(para_text(0), "");
    key(Qt::Key_V, Qt::ControlModifier);
    key(Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(para_text(0), "가나가나");
    // The Edit menu's item does what its shortcut does.
    QGuiApplication::clipboard()->setText(QStringLiteral("!"));
    window_->run_command(kCmdPaste);
    EXPECT_EQ(para_text(0), "가나가나!");
}

TEST_F(MainWindowTest, KoreanInputThroughTheInputMethod) {
    auto send = [this](const QString& preedit, const QString& commit) {
        QInputMethodEvent event(preedit, {});
        if (!commit.isEmpty()) event.setCommitString(commit);
        QCoreApplication::sendEvent(editor_, &event);
    };
    QTest::keyClicks(editor_, "x");
    send(QStringLiteral("ㅎ"), {});
    EXPECT_TRUE(g_ime.is_active());
    EXPECT_EQ(g_ime.start(), (Position{1, 1, 0, 1}));
    send(QStringLiteral("하"), {});
    send(QStringLiteral("한"), {});
    EXPECT_EQ(para_text(0), "x");  // the composition itself is not in the document
    // The next key commits the syllable and starts the next composition.
    send(QStringLiteral("ㄱ"), QStringLiteral("한"));
    EXPECT_EQ(para_text(0), "x한");
    EXPECT_TRUE(g_ime.is_active());
    EXPECT_EQ(g_ime.start(), (Position{1, 1, 0, 4}));
    send({}, QStringLiteral("글"));
    EXPECT_EQ(para_text(0), "x한글");
    EXPECT_FALSE(g_ime.is_active());
    EXPECT_EQ(g_edit_history.undo_name(), "Insert text");
    // The candidate window is placed at the caret as painted.
    render();
    const QRect caret = editor_->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    const QFontMetrics metrics(EditorPainter::base_font());
    EXPECT_EQ(caret.left(), 20 + metrics.horizontalAdvance(QStringLiteral("x한글")) - 1);
}

TEST_F(MainWindowTest, TheComposingSyllableShowsAtTheCaretUntilItIsCommitted) {
    auto send = [this](const QString& preedit, const QString& commit) {
        QInputMethodEvent event(preedit, {});
        if (!commit.isEmpty()) event.setCommitString(commit);
        QCoreApplication::sendEvent(editor_, &event);
    };
    auto ink_right_of_caret = [this] {
        const QImage image = render();
        const QRect caret = editor_->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        int dark = 0;
        for (int y = caret.top(); y <= caret.bottom(); ++y)
            for (int x = caret.right() + 1; x < caret.right() + 20; ++x)
                if (image.pixelColor(x, y).lightness() < 128) ++dark;
        return dark;
    };
    QTest::keyClicks(editor_, "x");
    EXPECT_EQ(ink_right_of_caret(), 0);
    send(QStringLiteral("한"), {});
    EXPECT_EQ(para_text(0), "x");
    EXPECT_GT(ink_right_of_caret(), 0) << "the syllable being composed is not shown";
    send({}, QStringLiteral("한"));
    EXPECT_EQ(para_text(0), "x한");
    EXPECT_EQ(ink_right_of_caret(), 0) << "the committed syllable is still shown as composing";
}

TEST_F(MainWindowTest, CloseQuestionAndItsThreeAnswers) {
    use_memory_files();
    type(QStringLiteral("unsaved"));

    dialogs_->answers = {MessageAnswer::Cancel};
    EXPECT_FALSE(window_->close());
    EXPECT_TRUE(window_->isVisible());

    dialogs_->answers = {MessageAnswer::Yes};
    dialogs_->save_paths = {std::nullopt};  // the save dialog is cancelled: the window stays
    EXPECT_FALSE(window_->close());
    EXPECT_TRUE(window_->isVisible());

    dialogs_->answers = {MessageAnswer::Yes};
    dialogs_->save_paths = {"/docs/kept.vrld"};
    EXPECT_TRUE(window_->close());
    EXPECT_EQ(files_->files.at("/docs/kept.vrld").section_at(0).paragraphs[0].plain_text(), "unsaved");
    ASSERT_EQ(dialogs_->boxes.size(), 3u);
    EXPECT_EQ(dialogs_->boxes[0].text, "Document has unsaved changes. Save before closing?");

    window_->show();
    type(QStringLiteral("more"));
    dialogs_->answers = {MessageAnswer::No};
    EXPECT_TRUE(window_->close());
    EXPECT_EQ(files_->saves, 1);
    // Closing wrote the edit log beside the program.
    EXPECT_TRUE(std::filesystem::exists(dir_ / "logs" / "edit_history.log"));
}

TEST_F(MainWindowTest, CaptionShowsFileNamesLiterally) {
    use_memory_files();
    type(QStringLiteral("x"));
    dialogs_->save_paths = {"/docs/a[*]b.vrld"};
    key(Qt::Key_S, Qt::ControlModifier);
    ASSERT_NE(window_->windowHandle(), nullptr);
    EXPECT_EQ(window_->windowHandle()->title().toStdString(), "a[*]b.vrld - Quorvel");
    type(QStringLiteral("y"));
    EXPECT_EQ(window_->windowHandle()->title().toStdString(), "* a[*]b.vrld - Quorvel");
}

TEST_F(MainWindowTest, SaveThenOpenRoundTripThroughTheDocumentStore) {
    type(QStringLiteral("첫 문단 first"));
    key(Qt::Key_Return);
    type(QStringLiteral("둘째"));
    const std::string path = (dir_ / "round.vrld").string();
    dialogs_->save_paths = {path};
    key(Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(dialogs_->boxes.empty()) << dialogs_->boxes[0].text;
    EXPECT_EQ(window_->windowTitle(), "round.vrld - Quorvel");

    key(Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(window_->windowTitle(), "Untitled - Quorvel");
    dialogs_->open_paths = {path};
    key(Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(window_->windowTitle(), "round.vrld - Quorvel");
    EXPECT_EQ(para_text(0), "첫 문단 first");
    EXPECT_EQ(para_text(1), "둘째");
    EXPECT_EQ(g_cursor.caret(), (Position{1, 1, 0, 0}));

    // A file that is no document.
    const std::string junk = (dir_ / "junk.vrld").string();
    std::FILE* f = std::fopen(junk.c_str(), "wb");
    std::fputs("0123456789", f);
    std::fclose(f);
    dialogs_->open_paths = {junk};
    key(Qt::Key_O, Qt::ControlModifier);
    ASSERT_EQ(dialogs_->boxes.size(), 1u);
    EXPECT_EQ(dialogs_->boxes[0].title, "Open Error");
    EXPECT_EQ(dialogs_->boxes[0].text,
              "Failed to open file.\n" + junk + ": Invalid file header (not a valid .vrld file)");
    EXPECT_EQ(para_text(0), "첫 문단 first");

    // Save As into a folder that does not exist: the file cannot be created, the document
    // keeps its file and its unsaved mark.
    type(QStringLiteral("!"));
    dialogs_->save_paths = {(dir_ / "missing" / "a.vrld").string()};
    window_->run_command(kCmdSaveAs);
    ASSERT_EQ(dialogs_->boxes.size(), 2u);
    EXPECT_EQ(dialogs_->boxes[1].title, "Save Error");
    EXPECT_EQ(dialogs_->boxes[1].text, "Failed to create file.\n" + (dir_ / "missing" / "a.vrld").string() +
                                           ": Folder does not exist: " + (dir_ / "missing").string());
    EXPECT_EQ(window_->windowTitle(), "* round.vrld - Quorvel");
    EXPECT_EQ(g_current_path, path);
}

TEST_F(MainWindowTest, PaintsStatusBarCaretAndSearchHits) {
    QImage image = render();
    const int w = image.width();
    const int h = image.height();
    EXPECT_EQ(image.pixelColor(w - 1, h - 1), QColor(240, 240, 240));
    EXPECT_EQ(image.pixelColor(w - 5, 5), QColor(255, 255, 255));
    // The caret of an empty paragraph: a 2-pixel black bar at x = 20 on the first line.
    EXPECT_EQ(image.pixelColor(20, 20), QColor(Qt::black));
    EXPECT_EQ(image.pixelColor(20, 8), QColor(255, 255, 255));

    // After typing, the caret stands right after the last character drawn.
    type(QStringLiteral("한글"));
    image = render();
    const int after = 20 + QFontMetrics(EditorPainter::base_font()).horizontalAdvance(QStringLiteral("한글"));
    EXPECT_EQ(image.pixelColor(after, 20), QColor(Qt::black));
    EXPECT_NE(image.pixelColor(after + 2, 20), QColor(Qt::black));
    EXPECT_NE(image.pixelColor(20, 25), QColor(Qt::black)) << "caret left its old place";

    g_find_hits = {{1, 1}};
    image = render();
    const QColor bar(255, 255, 180);
    EXPECT_EQ(image.pixelColor(18, 9), bar);
    EXPECT_EQ(image.pixelColor(w - 19, 31), bar);
    EXPECT_NE(image.pixelColor(17, 20), bar);
    EXPECT_NE(image.pixelColor(w - 18, 20), bar);
}

TEST_F(MainWindowTest, HeadingsTakeTallerLinesAndLinesWrapAtTheWidth) {
    editor_->resize(400, 300);
    g_document.section_at(0).paragraphs[0].outline_level = 1;
    g_document.section_at(0).paragraphs[0].runs[0].text = "H";
    Paragraph* body = g_document.add_paragraph(StructureType::Body, 1);
    body->runs.push_back(tivra::Run{1, std::string(200, 'x')});  // no break opportunity: wraps by width
    g_cursor.set(Position{1, body->id, 0, 200});
    render();
    // Heading line: 16 + 8 - 2 = 22 px font, 34 px line; the body starts at y = 44 with
    // 22-pixel lines. The caret at the end stands on the body's last line, 2 px below its
    // top, so its rectangle tells how many lines the body took.
    const QRect caret = editor_->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    const int lines = (caret.top() - 2 - 44) / 22 + 1;
    EXPECT_GT(lines, 1);
    EXPECT_EQ((caret.top() - 2 - 44) % 22, 0);
    EXPECT_LE(caret.left(), 400 - 20);

    // At the start of the paragraph the caret stands on its first line.
    g_cursor.set(Position{1, body->id, 0, 0});
    render();
    const QRect first = editor_->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    EXPECT_EQ(first.top(), 44 + 2);
    EXPECT_EQ(first.left(), 20 - 1);
}

// Random key sequences through the widget: the document stays valid UTF-8 whatever the
// order of typing, Enter, Backspace, Delete, arrows, undo, redo, cut and paste; the caret
// always names a paragraph, and typed text always arrives at it.
TEST_F(MainWindowTest, RandomKeySequencesKeepTheDocumentValid) {
    std::mt19937 rng(20261214);
    const QString texts[] = {QStringLiteral("가"),  QStringLiteral("한글"), QStringLiteral("a"),
                             QStringLiteral("xyz"), QStringLiteral("😀"),    QStringLiteral(" ")};
    // The text right before the caret, as long as `size` bytes allow.
    auto before_caret = [](size_t size) {
        const Position caret = g_cursor.caret();
        const Paragraph* para = find_paragraph(&g_document, caret.section_id, caret.paragraph_id);
        if (para == nullptr || caret.run_index >= para->runs.size()) return std::string();
        const std::string& text = para->runs[caret.run_index].text;
        const size_t end = std::min<size_t>(caret.offset, text.size());
        return text.substr(end - std::min(end, size), std::min(end, size));
    };
    auto type_and_check = [&](const QString& text, const std::function<void()>& send) {
        const std::string utf8 = text.toStdString();
        const size_t size_before = g_document.plain_text().size();
        send();
        EXPECT_EQ(before_caret(utf8.size()), utf8);
        EXPECT_EQ(g_document.plain_text().size(), size_before + utf8.size());
    };
    for (int step = 0; step < 3000; ++step) {
        switch (rng() % 15) {
            case 0:
            case 1:
            case 2: {
                const QString text = texts[rng() % 6];
                type_and_check(text, [&] { type(text); });
                break;
            }
            case 3:
                key(Qt::Key_Return);
                break;
            case 4:
                key(Qt::Key_Backspace);
                break;
            case 5:
                key(Qt::Key_Delete);
                break;
            case 6:
                key(rng() % 2 ? Qt::Key_Left : Qt::Key_Down);
                break;
            case 7:
                key(Qt::Key_Z, Qt::ControlModifier);
                break;
            case 8:
                key(Qt::Key_Y, Qt::ControlModifier);
                break;
            case 9:
                key(Qt::Key_X, Qt::ControlModifier);
                break;
            case 10:
                key(Qt::Key_V, Qt::ControlModifier);
                break;
            case 11:
                key(Qt::Key_A, Qt::ControlModifier);
                break;
            case 12: {  // a syllable composed through the input method
                const QString syllable = texts[rng() % 2];
                type_and_check(syllable, [&] {
                    QInputMethodEvent preedit(QStringLiteral("ㅎ"), {});
                    QCoreApplication::sendEvent(editor_, &preedit);
                    QInputMethodEvent commit;
                    commit.setCommitString(syllable);
                    QCoreApplication::sendEvent(editor_, &commit);
                });
                break;
            }
            case 13:
                key(Qt::Key_N, Qt::ControlModifier);  // answered Cancel, or nothing to ask
                break;
            case 14:  // Enter taken back, and sometimes done again
                key(Qt::Key_Return);
                key(Qt::Key_Z, Qt::ControlModifier);
                if (rng() % 2) key(Qt::Key_Y, Qt::ControlModifier);
                break;
        }
        // Cut and paste can double a paragraph; keep the run time bounded.
        if (QGuiApplication::clipboard()->text().size() > 64) QGuiApplication::clipboard()->setText("ab");
        if (step % 100 == 0) render();
        ASSERT_TRUE(all_runs_valid_utf8()) << "after step " << step;
        const Position caret = g_cursor.caret();
        ASSERT_NE(find_paragraph(&g_document, caret.section_id, caret.paragraph_id), nullptr)
            << "after step " << step;
        ASSERT_FALSE(HasFailure()) << "typed text lost at step " << step;
    }
    render();
    EXPECT_TRUE(all_runs_valid_utf8());
}

}  // namespace
}  // namespace tivra

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
