// The prompt panel's widgets in the real main window (offscreen): F5, the geometry and
// texts, Enter, Up/Down, the provider box, the spinner, resizing, and keys and drops
// that must not reach the editor.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include "ai/provider_manager.h"
#include "app/globals.h"
#include "app/menu_model.h"
#include "app/prompt_commands.h"
#include "app/prompt_panel.h"
#include "app/qt/editor_widget.h"
#include "app/qt/main_window.h"
#include "app/qt/prompt_panel_widget.h"
#include "app_fixture.h"

namespace tivra {
namespace {

class PromptPanelWidgetTest : public ::testing::Test {
protected:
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
    void TearDown() override {
        window_.reset();
        QApplication::processEvents();  // deferred deletions
    }

    PromptPanelWidget* panel() const { return window_->prompt_panel(); }
    QLineEdit* input() const { return panel()->findChild<QLineEdit*>(); }
    QTextEdit* output() const { return panel()->findChild<QTextEdit*>(); }
    void show_panel() {
        QTest::keyClick(window_->editor(), Qt::Key_F5);
        ASSERT_NE(panel(), nullptr);
    }
    void type_command(const QString& line) {
        input()->setFocus();
        QTest::keyClicks(input(), line);
        QTest::keyClick(input(), Qt::Key_Return);
    }
    static std::string para_text() { return g_document.section_at(0).paragraphs.at(0).plain_text(); }

    FakePorts ports_;
    TempProgramFolder folder_;
    std::unique_ptr<MainWindow> window_;
    MemoryDocumentFiles* files_ = nullptr;
    FakeDialogs* dialogs_ = nullptr;
};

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

    QTest::keyClick(input(), Qt::Key_F5);
    QApplication::processEvents();
    EXPECT_FALSE(g_panel_visible);
    EXPECT_EQ(panel(), nullptr);
    EXPECT_EQ(prompt_ports().view, nullptr);

    window_->run_command(kCmdPromptPanel);  // AI > AI Prompt Panel
    EXPECT_TRUE(g_panel_visible);
    window_->run_command(kCmdPromptPanel);
    EXPECT_FALSE(g_panel_visible);
}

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
    QTest::mouseClick(panel()->run_button(), Qt::LeftButton);
    EXPECT_EQ(g_cmd_history.back(), "help");
    EXPECT_TRUE(output()->toPlainText().startsWith("=== AI Prompt Commands ==="));
}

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
    QTest::keyClick(input(), Qt::Key_Return);
    EXPECT_EQ(output()->toPlainText(), "Found 0 result(s):\n\n");
}

TEST_F(PromptPanelWidgetTest, KeysInThePanelNeverReachTheEditor) {
    show_panel();
    const size_t events = g_edit_history.events().size();
    QTest::keyClicks(input(), "abc");
    QTest::keyClick(input(), Qt::Key_S, Qt::ControlModifier);
    QTest::keyClick(input(), Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(input()->text(), "abc");
    QTest::keyClick(input(), Qt::Key_Z, Qt::ControlModifier);  // the input's own undo
    EXPECT_EQ(files_->saves, 0);
    EXPECT_TRUE(dialogs_->boxes.empty());
    EXPECT_EQ(dialogs_->save_dialogs, 0);
    EXPECT_EQ(g_edit_history.events().size(), events);

    output()->setFocus();
    QTest::keyClicks(output(), "xyz");
    QTest::keyClick(output(), Qt::Key_Return);
    QTest::keyClick(output(), Qt::Key_Backspace);
    EXPECT_EQ(para_text(), "");
    EXPECT_EQ(g_document.section_at(0).paragraphs.size(), 1u);
    EXPECT_EQ(output()->toPlainText(), kOutputPlaceholder);

    // Keys sent to the editor while the panel covers it do nothing but F5.
    QTest::keyClicks(window_->editor(), "q");
    EXPECT_EQ(para_text(), "");
}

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

TEST_F(PromptPanelWidgetTest, ProviderBoxSwitchesAndSaves) {
    g_ai_manager->add_provider(make_ollama_config("m1", "http://127.0.0.1:9"));
    g_ai_manager->add_provider(make_ollama_config("m2", "http://127.0.0.1:9"));
    show_panel();
    QComboBox* box = panel()->provider_box();
    ASSERT_EQ(box->count(), 2);
    EXPECT_EQ(box->currentIndex(), 0);
    box->activated(1);
    EXPECT_EQ(g_ai_manager->active_index(), 1u);
    EXPECT_TRUE(output()->toPlainText().endsWith("[Switched to Ollama m2 (m2)]\n"));
    AIProviderManager reread;
    reread.load(g_ai_config_path);
    EXPECT_EQ(reread.active_index(), 1u);
    // Refilling the box is no choice: nothing is written.
    const QString before = output()->toPlainText();
    refresh_provider_combo();
    EXPECT_EQ(output()->toPlainText(), before);
}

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
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window_.get(), &drop);
    EXPECT_EQ(para_text(), "");
    EXPECT_TRUE(input()->text().isEmpty() || input()->text().startsWith("load "));
}

}  // namespace
}  // namespace tivra
