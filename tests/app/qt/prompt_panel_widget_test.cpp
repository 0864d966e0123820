// The prompt panel's widgets in the real main window (offscreen): F5, the geometry and
// texts, Enter, Up/Down, the provider box, the spinner, resizing, and keys and drops
// that must not reach the editor.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFontInfo>
#include <QLineEdit>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include "ai/provider_manager.h"
#include "app/globals.h"
#include "app/menu_model.h"
#include "app/prompt/commands.h"
#include "app/prompt/panel.h"
#include "app/qt/editor_widget.h"
#include "app/qt/main_window.h"
#include "app/qt/prompt_panel_widget.h"
#include "app_fixture.h"

namespace tivra {
namespace {

// Each test gets a shown main window with in-memory document files and scripted dialogs, and the
// editor focused. Members are built in declaration order, so ports_ and folder_ exist before
// window_ is created.
class PromptPanelWidgetTest : public ::testing::Test {
protected:
    // The files and dialogs are installed before show(), so every save or message box in a test
    // reaches the fakes. The raw pointers stay valid only while window_ owns the objects, which is
    // until TearDown.
    void SetUp() override {
        window_ = std::make_unique<MainWindow>();
        auto files = std::make_unique<MemoryDocumentFiles>();
        files_ = files.get();
        window_->set_document_files(std::move(files));
        auto dialogs = std::make_unique<FakeDialogs>();
        dialogs_ = dialogs.get();
        window_->set_dialogs(std::move(dialogs));
        window_->show();
        window_->editor()->setFocus();
        QApplication::processEvents();
    }
    // window_ is destroyed first and explicitly, while ports_ and folder_ still exist; those
    // members outlive TearDown and go only with the fixture.
    void TearDown() override {
        window_.reset();
        QApplication::processEvents();  // deferred deletions
    }

    // The panel is null while it is hidden, because hiding destroys it (see the F5 test). input()
    // and output() therefore need the panel shown, and each returns the first child of its type.
    PromptPanelWidget* panel() const { return window_->prompt_panel(); }
    QLineEdit* input() const { return panel()->findChild<QLineEdit*>(); }
    QTextEdit* output() const { return panel()->findChild<QTextEdit*>(); }
    // F5 toggles the panel, so call this only while the panel is hidden. The ASSERT ends only this
    // helper on failure, not the calling test.
    void show_panel() {
        QTest::keyClick(window_->editor(), Qt::Key_F5);
        ASSERT_NE(panel(), nullptr);
    }
    // Focuses the input, types the line and presses Return, the way a user would. The test below
    // relies on the line then being run once and the input being left empty.
    void type_command(const QString& line) {
        input()->setFocus();
        QTest::keyClicks(input(), line);
        QTest::keyClick(input(), Qt::Key_Return);
    }
    // at(0) throws if the first section has no paragraph; these tests expect exactly one.
    static std::string para_text() { return g_document.section_at(0).paragraphs.at(0).plain_text(); }

    // The faked ports queue prompt workers instead of running them. A test runs them explicitly
    // with workers.run_all().
    FakePorts ports_;
    TempProgramFolder folder_;
    std::unique_ptr<MainWindow> window_;
    MemoryDocumentFiles* files_ = nullptr;
    FakeDialogs* dialogs_ = nullptr;
};

// Worked layout for the bottom row of width w: the provider box spans x = 2..181 and the input
// starts at 186. The input is w-247 wide, so it ends at w-62, leaving a gap before the Run button
// at w-57, which is 55 wide and ends at w-3. For w = 1000 the input covers 186..938 and the button
// 943..997. The output fills everything above, with height h-57.
TEST_F(PromptPanelWidgetTest, F5ShowsThePanelWithItsGeometryAndTexts) {
    window_->resize(1000, 750);
    show_panel();
    QApplication::processEvents();
    EXPECT_TRUE(g_panel_visible);
    const QRect client = window_->centralWidget()->geometry();
    EXPECT_EQ(panel()->geometry(), client);
    const int w = client.width();
    const int h = client.height();
    EXPECT_EQ(output()->geometry(), QRect(0, 0, w, h - 57));
    EXPECT_EQ(panel()->provider_box()->geometry(), QRect(2, h - 28, 180, 24));
    EXPECT_EQ(input()->geometry(), QRect(186, h - 28, w - 247, 24));
    EXPECT_EQ(panel()->run_button()->geometry(), QRect(w - 57, h - 28, 55, 24));
    EXPECT_EQ(panel()->run_button()->text(), "Run");
    EXPECT_EQ(output()->toPlainText(), kOutputPlaceholder);
    EXPECT_TRUE(output()->isReadOnly());
    EXPECT_EQ(panel()->provider_box()->currentText(), "(No AI - type 'help')");
    EXPECT_TRUE(input()->hasFocus());

    // F5 pressed in the input also hides the panel. Hiding destroys the widget and clears the view
    // held in prompt_ports().
    QTest::keyClick(input(), Qt::Key_F5);
    QApplication::processEvents();
    EXPECT_FALSE(g_panel_visible);
    EXPECT_EQ(panel(), nullptr);
    EXPECT_EQ(prompt_ports().view, nullptr);

    // The menu command toggles the panel exactly like F5.
    window_->run_command(kCmdPromptPanel);  // AI > AI Prompt Panel
    EXPECT_TRUE(g_panel_visible);
    window_->run_command(kCmdPromptPanel);
    EXPECT_FALSE(g_panel_visible);
}

// On a fresh, empty document the stats report counts one section and one paragraph. g_modified
// staying false shows that running a command made no edit.
TEST_F(PromptPanelWidgetTest, EnterRunsTheLineOnceAndTheDocumentStaysUntouched) {
    show_panel();
    type_command("stats");
    EXPECT_EQ(g_cmd_history, std::vector<std::string>{"stats"});
    EXPECT_EQ(output()->toPlainText(), "Sections: 1\nParagraphs: 1\nCharacters: 0\nHeadings: 0\n");
    EXPECT_TRUE(input()->text().isEmpty());
    EXPECT_EQ(g_document.section_at(0).paragraphs.size(), 1u);
    EXPECT_FALSE(g_modified);

    // The Run button does the same.
    input()->setText("help");
    // Here the line was set with setText rather than typed, and the button press alone runs it.
    QTest::mouseClick(panel()->run_button(), Qt::LeftButton);
    EXPECT_EQ(g_cmd_history.back(), "help");
    EXPECT_TRUE(output()->toPlainText().startsWith("=== AI Prompt Commands ==="));
}

// QTextCursor::charFormat reports the format of the character before the cursor. Moving one
// character forward therefore reads the first character of the output.
TEST_F(PromptPanelWidgetTest, RenderedOutputCarriesItsFormats) {
    show_panel();
    type_command("help");
    QTextCursor cursor(output()->document());
    cursor.movePosition(QTextCursor::NextCharacter);
    const QTextCharFormat heading = cursor.charFormat();
    EXPECT_EQ(heading.fontPointSize(), 10.5);
    EXPECT_EQ(heading.foreground().color(), QColor(0, 80, 160));
    EXPECT_EQ(heading.fontWeight(), QFont::Bold);
    EXPECT_EQ(heading.fontFamilies().toStringList(), QStringList{"Malgun Gothic"});
    // Text is never read as markup.
    input()->setText("find <b>x</b>");
    // Return is sent directly because the text was set, not typed. The expected output shows that
    // the markup in the query is not turned into formatting.
    QTest::keyClick(input(), Qt::Key_Return);
    EXPECT_EQ(output()->toPlainText(), "Found 0 result(s):\n\n");
}

// The undo-history event count is taken here; any key that reached the document would add to it.
TEST_F(PromptPanelWidgetTest, KeysInThePanelNeverReachTheEditor) {
    show_panel();
    const size_t events = g_edit_history.events().size();
    QTest::keyClicks(input(), "abc");
    // Ctrl+S and Ctrl+N in the input must not save or start a new document. The checks below show
    // there was no save, message box or save dialog.
    QTest::keyClick(input(), Qt::Key_S, Qt::ControlModifier);
    QTest::keyClick(input(), Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(input()->text(), "abc");
    QTest::keyClick(input(), Qt::Key_Z, Qt::ControlModifier);  // the input's own undo
    EXPECT_EQ(files_->saves, 0);
    EXPECT_TRUE(dialogs_->boxes.empty());
    EXPECT_EQ(dialogs_->save_dialogs, 0);
    EXPECT_EQ(g_edit_history.events().size(), events);

    // The output is read-only, so typing, Return and Backspace there change neither it nor the
    // document.
    output()->setFocus();
    QTest::keyClicks(output(), "xyz");
    QTest::keyClick(output(), Qt::Key_Return);
    QTest::keyClick(output(), Qt::Key_Backspace);
    EXPECT_EQ(para_text(), "");
    EXPECT_EQ(g_document.section_at(0).paragraphs.size(), 1u);
    EXPECT_EQ(output()->toPlainText(), kOutputPlaceholder);

    // Keys sent to the editor while the panel covers it do nothing but F5.
    QTest::keyClicks(window_->editor(), "q");
    // Only "q" was sent, and it reached neither the paragraph nor, by the earlier checks, the
    // history.
    EXPECT_EQ(para_text(), "");
}

// Up from the half-typed "dr" shows the newest line with the cursor at its end, which for "two" is
// 3. Two presses of Down step past the newest entry and give the draft "dr" back.
TEST_F(PromptPanelWidgetTest, UpAndDownBrowseTheHistory) {
    show_panel();
    type_command("one");
    type_command("two");
    QTest::keyClicks(input(), "dr");
    QTest::keyClick(input(), Qt::Key_Up);
    EXPECT_EQ(input()->text(), "two");
    EXPECT_EQ(input()->cursorPosition(), 3);
    QTest::keyClick(input(), Qt::Key_Up);
    EXPECT_EQ(input()->text(), "one");
    QTest::keyClick(input(), Qt::Key_Down);
    QTest::keyClick(input(), Qt::Key_Down);
    EXPECT_EQ(input()->text(), "dr");
}

// Both providers point at the same local address. The test looks only at the box, the active index
// and the saved configuration, never at a reply.
TEST_F(PromptPanelWidgetTest, ProviderBoxSwitchesAndSaves) {
    g_ai_manager->add_provider(make_ollama_config("m1", "http://127.0.0.1:9"));
    g_ai_manager->add_provider(make_ollama_config("m2", "http://127.0.0.1:9"));
    show_panel();
    QComboBox* box = panel()->provider_box();
    ASSERT_EQ(box->count(), 2);
    EXPECT_EQ(box->currentIndex(), 0);
    box->setFocus();
    // activated() emits the same signal a user's choice does, unlike setCurrentIndex. So the
    // manager switches, the switch is announced in the output and the choice is saved.
    box->activated(1);
    EXPECT_EQ(g_ai_manager->active_index(), 1u);
    EXPECT_EQ(QApplication::focusWidget(), input());  // the next command is typed at once
    EXPECT_TRUE(output()->toPlainText().endsWith("[Switched to Ollama m2 (m2)]\n"));
    // A fresh manager loaded from the configuration path proves the choice reached the file, not
    // only memory.
    AIProviderManager reread;
    reread.load(g_ai_config_path);
    EXPECT_EQ(reread.active_index(), 1u);
    // Refilling the box is no choice: nothing is written.
    const QString before = output()->toPlainText();
    // Refilling the box must not count as a new choice, so the output stays exactly as it was.
    refresh_provider_combo();
    EXPECT_EQ(output()->toPlainText(), before);
}

// The worker is only queued, so two polls show the waiting text followed by a spinner frame. After
// run_all, one poll replaces everything with the result, and an "[Error]" result is drawn in red,
// 200,0,0.
TEST_F(PromptPanelWidgetTest, SpinnerThenResult) {
    show_panel();
    PromptCommand cmd{*window_, "x", "", {}, false};
    ASSERT_TRUE(start_prompt_worker(cmd, "[Ollama m] Thinking...\n", [] { return std::string("[Error] none"); }));
    on_result_poll_timer();
    on_result_poll_timer();
    EXPECT_EQ(output()->toPlainText(), "[Ollama m] Thinking...\n\n  / Searching.");
    ports_.workers.run_all();
    on_result_poll_timer();
    EXPECT_EQ(output()->toPlainText(), "[Error] none\n");
    QTextCursor cursor(output()->document());
    cursor.movePosition(QTextCursor::NextCharacter);
    EXPECT_EQ(cursor.charFormat().foreground().color(), QColor(200, 0, 0));
}

// A resize must keep the half-typed input and the last output, and lay out the input again with
// the same offsets for the new client size.
TEST_F(PromptPanelWidgetTest, ResizeKeepsInputAndOutput) {
    show_panel();
    type_command("stats");
    QTest::keyClicks(input(), "half typed");
    window_->resize(700, 500);
    QApplication::processEvents();
    EXPECT_EQ(input()->text(), "half typed");
    EXPECT_EQ(output()->toPlainText(), "Sections: 1\nParagraphs: 1\nCharacters: 0\nHeadings: 0\n");
    const int h = window_->centralWidget()->height();
    EXPECT_EQ(input()->geometry(), QRect(186, h - 28, window_->centralWidget()->width() - 247, 24));
}

// The panel's widgets refuse drops, so a drop over them falls through to the window.
TEST_F(PromptPanelWidgetTest, PanelWidgetsLeaveDropsToTheWindow) {
    show_panel();
    EXPECT_TRUE(window_->acceptDrops());
    EXPECT_FALSE(input()->acceptDrops());
    EXPECT_FALSE(output()->acceptDrops());
    EXPECT_FALSE(output()->viewport()->acceptDrops());
    EXPECT_FALSE(panel()->acceptDrops());

    // A file dropped on the window goes to the drop handling, never into the document.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile((folder_.path() / "notes.txt").string().c_str())});
    data.setText("file:///notes.txt");
    // The drop is sent straight to the window, without a drag-enter event first.
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window_.get(), &drop);
    EXPECT_EQ(para_text(), "");
    // The test requires only that the input is empty or holds a "load " line, and that the
    // document is untouched.
    EXPECT_TRUE(input()->text().isEmpty() || input()->text().startsWith("load "));
}

// The Edit menu's four clipboard items, chosen from the menu bar while the panel covers
// the document, act on the panel's focused text widget; the hidden document, its modified
// flag and its undo history stay as they were.
TEST_F(PromptPanelWidgetTest, EditMenuItemsActOnThePanelNotOnTheHiddenDocument) {
    // The hidden document gets text, a modified flag and an undo top. Every case below must leave
    // all three unchanged.
    QTest::keyClicks(window_->editor(), "secret");
    ASSERT_EQ(para_text(), "secret");
    const bool modified = g_modified;
    const ICommand* undo_top = g_edit_history.undo_top();
    const size_t events = g_edit_history.events().size();
    show_panel();
    type_command("stats");
    const QString shown = output()->toPlainText();

    QAction* cut = nullptr;
    QAction* copy = nullptr;
    QAction* paste = nullptr;
    QAction* select_all = nullptr;
    for (QAction* action : window_->menuBar()->findChildren<QAction*>()) {
        const int id = action->data().toInt();
        if (id == kCmdCut) cut = action;
        if (id == kCmdCopy) copy = action;
        if (id == kCmdPaste) paste = action;
        if (id == kCmdSelectAll) select_all = action;
    }
    ASSERT_TRUE(cut && copy && paste && select_all);

    // Each row names a menu item, the widget with focus, and the input, clipboard and selection
    // expected after that item runs.
    struct Case {
        const char* what;
        QAction* item;
        bool on_output;      // the output has the focus, else the input
        QString input;       // the input's text before, all of it selected
        QString clipboard;   // before
        QString input_after;
        QString clipboard_after;
        QString selected_after;  // in the focused widget
    };
    const Case cases[] = {
        {"cut in the input", cut, false, "typed", "old", "", "typed", ""},
        {"copy in the input", copy, false, "typed", "old", "typed", "typed", "typed"},
        {"paste into the input", paste, false, "typed", "pasted", "pasted", "pasted", ""},
        {"select all in the input", select_all, false, "typed", "old", "typed", "old", "typed"},
        {"copy in the output", copy, true, "typed", "old", "typed", shown, shown},
        {"select all in the output", select_all, true, "typed", "old", "typed", "old", shown},
        {"cut in the read-only output", cut, true, "typed", "old", "typed", "old", shown},
        {"paste in the read-only output", paste, true, "typed", "old", "typed", "old", shown},
    };
    // Each case starts from the same state: the input holds its text, the clipboard its text, and
    // only the focused widget has a selection.
    for (const Case& c : cases) {
        input()->setText(c.input);
        QGuiApplication::clipboard()->setText(c.clipboard);
        if (c.on_output) {
            output()->setFocus();
            output()->selectAll();
        } else {
            // Moving the output's cursor to the start clears any selection left there by an
            // earlier case.
            output()->moveCursor(QTextCursor::Start);
            input()->setFocus();
        }
        // The input is fully selected even when the output has focus. The cases in the output then
        // show that the input's selection is not what the item acts on.
        input()->selectAll();
        c.item->trigger();
        QApplication::processEvents();

        EXPECT_EQ(para_text(), "secret") << c.what;
        EXPECT_EQ(g_modified, modified) << c.what;
        EXPECT_EQ(g_edit_history.undo_top(), undo_top) << c.what;
        EXPECT_EQ(g_edit_history.events().size(), events) << c.what;
        EXPECT_EQ(input()->text(), c.input_after) << c.what;
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.clipboard_after) << c.what;
        // QTextCursor::selectedText separates paragraphs with U+2029. Replacing it with '\n' makes
        // the text comparable with toPlainText().
        const QString selected = c.on_output ? output()->textCursor().selectedText().replace(QChar::ParagraphSeparator, '\n')
                                             : input()->selectedText();
        EXPECT_EQ(selected, c.selected_after) << c.what;
        EXPECT_EQ(QApplication::focusWidget(), c.on_output ? static_cast<QWidget*>(output()) : input()) << c.what;
        EXPECT_EQ(output()->toPlainText(), shown) << c.what;
    }
}

// Edit > Undo and Redo from the menu bar while the panel covers the document undo and redo
// the typing in the input; the hidden document keeps its text and its undo history.
TEST_F(PromptPanelWidgetTest, EditMenuUndoAndRedoActOnTheInput) {
    // The document is typed into first, so that a menu undo which reached it would change both its
    // text and its undo top.
    QTest::keyClicks(window_->editor(), "Doc line two");
    const ICommand* undo_top = g_edit_history.undo_top();
    show_panel();
    QTest::keyClicks(input(), "typed");
    ASSERT_EQ(input()->text(), "typed");

    QAction* undo = nullptr;
    QAction* redo = nullptr;
    for (QAction* action : window_->menuBar()->findChildren<QAction*>()) {
        if (action->data().toInt() == kCmdUndo) undo = action;
        if (action->data().toInt() == kCmdRedo) redo = action;
    }
    ASSERT_TRUE(undo && redo);
    // With the panel shown, Undo and then Redo from the menu take the input's typing away and put
    // it back, and focus stays in the input.
    undo->trigger();
    QApplication::processEvents();
    EXPECT_EQ(input()->text(), "");
    redo->trigger();
    QApplication::processEvents();
    EXPECT_EQ(input()->text(), "typed");
    EXPECT_EQ(QApplication::focusWidget(), input());
    EXPECT_EQ(para_text(), "Doc line two");
    EXPECT_EQ(g_edit_history.undo_top(), undo_top);
}

// File > New reloads "ai_config.ini" and chooses the active provider again (the model
// server is down: the first provider that needs none). The box then names that provider,
// not the one the user had chosen before.
TEST_F(PromptPanelWidgetTest, ProviderBoxNamesTheActiveProviderAfterFileNew) {
    // The first provider points at an address where nothing answers; the second needs no model
    // server.
    g_ai_manager->add_provider(make_ollama_config("a", FakePorts::kClosedAddress));
    g_ai_manager->add_provider(make_openai_config("", "gpt-4o"));
    show_panel();
    QComboBox* box = panel()->provider_box();
    ASSERT_EQ(box->count(), 2);
    // activated() saves "Ollama a" as the active provider. setCurrentIndex moves the visible
    // selection there too.
    box->activated(0);  // "Ollama a" chosen and saved
    box->setCurrentIndex(0);
    ASSERT_EQ(g_ai_manager->active_index(), 0u);

    // After New, the active index moves to the provider that needs no server. The box must follow
    // that index, not keep the earlier choice.
    window_->run_command(kCmdNew);
    ASSERT_EQ(g_ai_manager->active_index(), 1u);
    EXPECT_EQ(box->currentIndex(), 1);
    EXPECT_EQ(box->currentText(), "OpenAI gpt-4o (gpt-4o)");
}

// Unstyled output (a report shown in the panel, the spinner) is drawn in the output's own
// format, whatever the styled output before it left behind.
TEST_F(PromptPanelWidgetTest, UnstyledTextAfterAStyledResultTakesTheDefaultFormat) {
    // Reads the first three characters and requires that none has its own point size, font family,
    // foreground or bold weight. The effective point size must still equal the document's default
    // font.
    show_panel();
    const QFont default_font = output()->document()->defaultFont();
    const auto expect_default_format = [&](const char* what) {
        QTextCursor cursor(output()->document());
        for (int i = 0; i < 3; ++i) {
            cursor.movePosition(QTextCursor::NextCharacter);
            const QTextCharFormat format = cursor.charFormat();
            EXPECT_FALSE(format.hasProperty(QTextFormat::FontPointSize)) << what << " " << i;
            EXPECT_FALSE(format.hasProperty(QTextFormat::FontFamilies)) << what << " " << i;
            EXPECT_FALSE(format.hasProperty(QTextFormat::ForegroundBrush)) << what << " " << i;
            EXPECT_NE(format.fontWeight(), QFont::Bold) << what << " " << i;
            EXPECT_EQ(QFontInfo(format.font()).pointSizeF(), QFontInfo(default_font).pointSizeF()) << what;
        }
    };
    type_command("help");  // styled: the first run is a 10.5 pt bold blue heading
    // The structure report runs from the menu right after the styled help output. It must not
    // inherit the blue bold heading format.
    window_->run_command(kCmdAnalyzeStructure);
    EXPECT_TRUE(output()->toPlainText().startsWith("=== Document Structure Analysis ===")) << output()->toPlainText().toStdString();
    expect_default_format("report");

    type_command("help");
    // The spinner case uses a worker that is only queued: one poll shows the waiting text, which
    // is checked for the default format.
    PromptCommand cmd{*window_, "x", "", {}, false};
    ASSERT_TRUE(start_prompt_worker(cmd, "[Ollama m] Thinking...\n", [] { return std::string("done"); }));
    on_result_poll_timer();
    EXPECT_TRUE(output()->toPlainText().startsWith("[Ollama m] Thinking..."));
    expect_default_format("spinner");
    // The queued worker is run and its result polled in, so no work is left pending when the test
    // ends.
    ports_.workers.run_all();
    on_result_poll_timer();
}

}  // namespace
}  // namespace tivra
