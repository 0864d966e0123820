// The panel's logic: history browsing, the history file and the transcript (line ends,
// limits, damaged and unwritable files), the result poll, the provider box and the
// window commands that show the panel and run a command.
#include <gtest/gtest.h>

#include <fstream>

#include "ai/provider_manager.h"
#include "app/editor.h"
#include "app/menu_model.h"
#include "app/window/commands.h"
#include "tests/app/prompt/fixture.h"

namespace tivra {
namespace {

using PromptPanelTest = PromptTest;

TEST_F(PromptPanelTest, UpAndDownBrowseTheHistoryAndRestoreTheDraft) {
    EXPECT_FALSE(history_up()) << "empty history: the input's own key";
    run("one");
    run("two");
    run("three");
    view().input = u"draft";
    EXPECT_FALSE(history_down()) << "not browsing: the input's own key";

    const char16_t* ups[] = {u"three", u"two", u"one", u"one"};
    for (const char16_t* expected : ups) {
        EXPECT_TRUE(history_up());
        EXPECT_EQ(view().input, expected);
    }
    const char16_t* downs[] = {u"two", u"three", u"draft"};
    for (const char16_t* expected : downs) {
        EXPECT_TRUE(history_down());
        EXPECT_EQ(view().input, expected);
    }
    EXPECT_EQ(g_history_pos, -1);
    EXPECT_FALSE(history_down());
}

TEST_F(PromptPanelTest, RunningACommandEndsBrowsing) {
    run("one");
    run("two");
    EXPECT_TRUE(history_up());
    run("stats");
    EXPECT_EQ(g_history_pos, -1);
    EXPECT_TRUE(history_up());
    EXPECT_EQ(view().input, u"stats");
}

TEST_F(PromptPanelTest, HistoryFileKeepsTheNewest500) {
    for (int i = 1; i <= 501; ++i) g_cmd_history.push_back("c" + std::to_string(i));
    save_cmd_history();
    std::string expected;
    for (int i = 2; i <= 501; ++i) expected += "c" + std::to_string(i) + "\r\n";
    EXPECT_EQ(history_file(), expected);
    g_cmd_history.clear();
    load_cmd_history();
    EXPECT_EQ(g_cmd_history.size(), 500u);
    EXPECT_EQ(g_cmd_history.front(), "c2");
}

// The longest history the program writes (500 commands of 4095 Hangul units, about 6.1 MB)
// comes back whole, so the next recorded command does not drop its older half.
TEST_F(PromptPanelTest, FiveHundredLongestCommandsSurviveARestart) {
    std::vector<std::string> written;
    for (int i = 0; i < 500; ++i) {
        std::string command = std::to_string(i);
        command.insert(0, 1, 'q');
        command += ' ';
        const size_t units = command.size();
        for (size_t u = units; u < 4095; ++u) command += "\xED\x95\x9C";  // U+D55C
        written.push_back(command);
    }
    g_cmd_history = written;
    save_cmd_history();
    ASSERT_GT(history_file().size(), 6000000u);
    g_cmd_history.clear();
    load_cmd_history();
    EXPECT_EQ(g_cmd_history.size(), 500u);
    EXPECT_TRUE(g_cmd_history == written) << "first entry read: " << g_cmd_history.front().substr(0, 5);

    g_cmd_history.push_back("next");
    save_cmd_history();
    load_cmd_history();
    ASSERT_EQ(g_cmd_history.size(), 500u);
    EXPECT_EQ(g_cmd_history.front(), written[1]);
    EXPECT_EQ(g_cmd_history.back(), "next");
}

TEST_F(PromptPanelTest, HistoryFileReaderAcceptsLineEndsAndDamage) {
    const auto path = dir_ / "logs" / "cmd_history.txt";
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> history;
    };
    const Case cases[] = {
        {"CR LF", "a\r\nb\r\n", {"a", "b"}},
        {"LF and empty lines", "a\n\n\r\nb", {"a", "b"}},
        {"binary", std::string("x\0y\n\xff\xfe\n", 7), {std::string("x\0y", 3), "\xff\xfe"}},
    };
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
        g_history_pos = 3;
        load_cmd_history();
        EXPECT_EQ(g_cmd_history, c.history) << c.name;
        EXPECT_EQ(g_history_pos, -1);
    }
    // A file larger than any the program writes (9 MB) is read from its last 8 MiB only, so
    // the start does not stall, and like any file it puts only its newest 500 lines in memory.
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        const std::string filler(1000, 'f');
        for (int i = 0; i < 9000; ++i) out << filler << "\n";
        out << "last\n";
    }
    load_cmd_history();
    ASSERT_EQ(g_cmd_history.size(), 500u);
    EXPECT_EQ(g_cmd_history.back(), "last");
    EXPECT_EQ(g_cmd_history.front(), std::string(1000, 'f'));
}

// However long the file (damaged, or written by hand), Up and Down reach its newest 500
// commands only, the same the program itself keeps in the file; empty lines do not count.
TEST_F(PromptPanelTest, HistoryInMemoryHoldsTheNewest500Lines) {
    const auto path = dir_ / "logs" / "cmd_history.txt";
    struct Case {
        const char* name;
        int lines;             // "c1" to "c<lines>", with an empty line between two
        const char* line_end;  // of every line but the last
        const char* last_end;
        size_t kept;
    };
    const Case cases[] = {
        {"500", 500, "\r\n", "\r\n", 500},
        {"501", 501, "\n", "\n", 500},
        {"5000", 5000, "\r\n", "\r\n", 500},
        {"7, the last without its end", 7, "\n", "", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content;
        for (int i = 1; i <= c.lines; ++i) {
            content += "c" + std::to_string(i);
            content += i < c.lines ? std::string(c.line_end) + c.line_end : c.last_end;
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        load_cmd_history();
        ASSERT_EQ(g_cmd_history.size(), c.kept);
        EXPECT_EQ(g_cmd_history.front(), "c" + std::to_string(c.lines - static_cast<int>(c.kept) + 1));
        EXPECT_EQ(g_cmd_history.back(), "c" + std::to_string(c.lines));
        EXPECT_EQ(g_history_pos, -1);
    }
}

TEST_F(PromptPanelTest, MissingHistoryFileLeavesTheHistoryAlone) {
    g_cmd_history = {"kept"};
    g_history_pos = 0;
    load_cmd_history();
    EXPECT_EQ(g_cmd_history, std::vector<std::string>{"kept"});
    EXPECT_EQ(g_history_pos, 0);
}

TEST_F(PromptPanelTest, TranscriptWritesOneCrLfPerLineEnd) {
    append_session_log("a\nb\r\nc\r\r\n\n");
    EXPECT_EQ(transcript(), "a\r\nb\r\nc\r\r\n\r\n");
}

// Each entry lands after everything already there, also what another writer (another instance
// of the program) added in between.
TEST_F(PromptPanelTest, TranscriptEntriesLandAtTheEndOfTheFile) {
    std::filesystem::remove(dir_ / "logs" / "prompt_session.log");
    append_session_log("one\n");
    std::ofstream(dir_ / "logs" / "prompt_session.log", std::ios::binary | std::ios::app) << "other\r\n";
    append_session_log("two\n");
    EXPECT_EQ(read_file(dir_ / "logs" / "prompt_session.log"), "one\r\nother\r\ntwo\r\n");
}

TEST_F(PromptPanelTest, UnwritableLogsChangeNothingVisible) {
    // "logs" is a file here: nothing below it can be opened.
    std::filesystem::remove_all(dir_ / "logs");
    std::ofstream(dir_ / "logs") << "not a folder";
    run("stats");
    run("history");
    EXPECT_EQ(output().substr(0, 24), "=== Command History ===\n");
    EXPECT_EQ(g_cmd_history.size(), 2u);
    EXPECT_TRUE(shell_.fake_dialogs.boxes.empty());
    EXPECT_EQ(read_file(dir_ / "logs"), "not a folder");
}

TEST_F(PromptPanelTest, TranscriptThatCannotBeOpenedIsSkipped) {
    std::filesystem::remove(dir_ / "logs" / "prompt_session.log");
    std::filesystem::create_directory(dir_ / "logs" / "prompt_session.log");
    run("stats");
    EXPECT_EQ(output(), "Sections: 1\nParagraphs: 1\nCharacters: 0\nHeadings: 0\n");
    EXPECT_EQ(history_file(), "stats\r\n");
}

TEST_F(PromptPanelTest, InvalidTextInTheInputBecomesReplacementMarks) {
    view().input = u"find a\xD800z";
    do_ai_prompt_execute(shell_);
    EXPECT_EQ(g_cmd_history, std::vector<std::string>{"find a\xEF\xBF\xBDz"});
}

// A result left in the slot as a finished worker leaves it.
void leave_result(const std::string& text) {
    std::lock_guard lock(g_result_slot->mutex);
    g_result_slot->ai_result = text;
    g_result_slot->ai_busy = false;
}

TEST_F(PromptPanelTest, LongResultIsShownCutAndStoredWhole) {
    // 29999 ASCII bytes, then a three-byte character across the 30000-byte mark.
    const std::string result = std::string(29999, 'r') + "한" + "tail";
    leave_result(result);
    ports_.timers.start(kResultPollTimer, 200);
    on_result_poll_timer();
    EXPECT_FALSE(ports_.timers.running(kResultPollTimer));
    EXPECT_EQ(output(), std::string(29999, 'r') + "\n\n... (truncated, full text in log)");
    EXPECT_TRUE(view().rendered.plain);
    EXPECT_EQ(transcript(), result + "\r\n");
    EXPECT_TRUE(g_result_slot->ai_result.empty());
}

TEST_F(PromptPanelTest, PollSteps) {
    struct Case {
        const char* name;
        bool busy;
        std::string result;
        bool shown;
        std::string output;      // what the output shows afterwards
        std::string transcript;  // what the transcript gained
        bool timer_running;
    };
    const std::string placeholder = kOutputPlaceholder;
    const Case cases[] = {
        {"idle, nothing waiting", false, "", true, placeholder, "", true},
        {"idle, result waiting", false, "done", true, "done\n", "done\r\n", false},
        {"idle, result waiting, panel hidden", false, "done", false, "", "done\r\n", false},
        {"busy", true, "", true, "cap\n  | Searching.", "", true},
        {"busy, panel hidden", true, "", false, "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.shown && g_panel_visible) toggle_prompt_panel(shell_);
        if (c.shown && !g_panel_visible) toggle_prompt_panel(shell_);
        {
            std::lock_guard lock(g_result_slot->mutex);
            g_result_slot->ai_busy = c.busy;
            g_result_slot->ai_result = c.result;
        }
        g_spinner_text = "cap";
        g_spinner_tick = 0;
        ports_.timers.start(kResultPollTimer, 200);
        const size_t before = transcript().size();
        on_result_poll_timer();
        if (c.shown) {
            EXPECT_EQ(output(), c.output);
        }
        EXPECT_EQ(transcript().substr(before), c.transcript);
        EXPECT_EQ(ports_.timers.running(kResultPollTimer), c.timer_running);
        EXPECT_EQ(g_spinner_tick, c.busy && c.shown ? 1 : 0);
        std::lock_guard lock(g_result_slot->mutex);
        EXPECT_TRUE(g_result_slot->ai_result.empty() || c.busy);
    }
}

TEST_F(PromptPanelTest, ProviderBoxListsChoosesAndSaves) {
    EXPECT_EQ(view().provider_items, std::vector<std::string>{"(No AI - type 'help')"});
    on_provider_selected(0);  // the placeholder item does nothing
    EXPECT_EQ(transcript(), "");

    g_ai_config_path = (dir_ / "ai_config.ini").string();
    g_ai_manager->add_provider(make_ollama_config("m1", "http://127.0.0.1:9"));
    g_ai_manager->add_provider(make_ollama_config("m2", "http://127.0.0.1:9"));
    refresh_provider_combo();
    EXPECT_EQ(view().provider_items, (std::vector<std::string>{"Ollama m1 (m1)", "Ollama m2 (m2)"}));
    EXPECT_EQ(view().selected, 0u);

    on_provider_selected(1);
    EXPECT_EQ(g_ai_manager->active_index(), 1u);
    EXPECT_EQ(output(), std::string(kOutputPlaceholder) + "[Switched to Ollama m2 (m2)]\n");
    EXPECT_EQ(transcript(), "[Switched to Ollama m2 (m2)]\r\n");
    AIProviderManager reread;
    reread.load(g_ai_config_path);
    EXPECT_EQ(reread.active_index(), 1u);
}

// While the panel covers the document, every Edit menu item that acts on text goes to the
// panel's focused text widget and the hidden document stays as it was; once the panel is
// hidden the same items act on the document again.
TEST_F(PromptPanelTest, EditMenuItemsActOnThePanelWhileItIsShown) {
    MemoryDocumentFiles files;
    toggle_prompt_panel(shell_);
    ASSERT_FALSE(g_panel_visible);
    editor_type_text(shell_, "Doc line two");
    ASSERT_TRUE(editor_undo(shell_));  // something to redo as well
    const std::string text = para_text(0);
    ASSERT_NE(text, "Doc line two");
    const ICommand* undo_top = g_edit_history.undo_top();
    const ICommand* redo_top = g_edit_history.redo_top();
    ASSERT_NE(redo_top, nullptr);
    const size_t events = g_edit_history.events().size();
    shell_.clipboard = "pasted";

    toggle_prompt_panel(shell_);
    view().input = u"typed";
    g_modified = false;
    struct Case {
        int id;
        PanelEdit action;
    };
    const Case cases[] = {
        {kCmdUndo, PanelEdit::Undo}, {kCmdRedo, PanelEdit::Redo},   {kCmdCut, PanelEdit::Cut},
        {kCmdCopy, PanelEdit::Copy}, {kCmdPaste, PanelEdit::Paste}, {kCmdSelectAll, PanelEdit::SelectAll},
    };
    std::vector<PanelEdit> expected;
    for (const Case& c : cases) {
        on_command(shell_, files, c.id);
        expected.push_back(c.action);
        EXPECT_EQ(view().edits, expected) << c.id;
        EXPECT_EQ(para_text(0), text) << c.id;
        EXPECT_FALSE(g_modified) << c.id;
        EXPECT_EQ(g_edit_history.undo_top(), undo_top) << c.id;
        EXPECT_EQ(g_edit_history.redo_top(), redo_top) << c.id;
        EXPECT_EQ(g_edit_history.events().size(), events) << c.id;
        EXPECT_EQ(shell_.clipboard, "pasted") << c.id;
    }

    toggle_prompt_panel(shell_);
    on_command(shell_, files, kCmdRedo);
    EXPECT_EQ(para_text(0), "Doc line two");
    on_command(shell_, files, kCmdUndo);
    EXPECT_EQ(para_text(0), text);
    EXPECT_TRUE(g_modified);
    EXPECT_EQ(view().edits, expected) << "the hidden panel gets nothing";
}

TEST_F(PromptPanelTest, WindowCommandsShowThePanelAndRun) {
    MemoryDocumentFiles files_;
    toggle_prompt_panel(shell_);
    ASSERT_FALSE(g_panel_visible);
    on_command(shell_, files_, kCmdRun);
    EXPECT_TRUE(g_cmd_history.empty()) << "Run acts only while the panel is shown";

    struct Case {
        int id;
        const char* line;
    };
    const Case cases[] = {
        {kCmdTranslateKorean, "translate 한국어"}, {kCmdTranslateEnglish, "translate English"},
        {kCmdTranslateJapanese, "translate 日本語"}, {kCmdTranslateChinese, "translate 中文"},
        {kCmdProofread, "proofread"},             {kCmdSummarize, "summarize"},
        {kCmdKeywords, "keywords"},
    };
    for (const Case& c : cases) {
        if (g_panel_visible) on_command(shell_, files_, kCmdPromptPanel);
        ASSERT_FALSE(g_panel_visible);
        on_command(shell_, files_, c.id);
        EXPECT_TRUE(g_panel_visible) << c.line;
        ASSERT_FALSE(g_cmd_history.empty());
        EXPECT_EQ(g_cmd_history.back(), c.line);
        EXPECT_TRUE(view().input.empty());
    }
}

}  // namespace
}  // namespace tivra
