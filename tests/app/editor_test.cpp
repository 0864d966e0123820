#include "app/editor.h"

#include "core/text.h"
#include "document/commands.h"
#include "tests/app/app_fixture.h"

namespace tivra {
namespace {

using EditorTest = AppTest;

TEST_F(EditorTest, TypingInsertsCharactersAndMarksTheDocumentModified) {
    editor_type_text(shell_, "ab한");
    EXPECT_EQ(para_text(0), "ab\xED\x95\x9C");
    EXPECT_EQ(caret(), (Position{1, 1, 0, 5}));
    EXPECT_TRUE(g_modified);
    EXPECT_EQ(shell_.title, "* Untitled - Quorvel");
    EXPECT_EQ(g_edit_history.undo_name(), "Insert text");
}

TEST_F(EditorTest, ControlCharactersOtherThanTabAndReturnAreIgnored) {
    struct Case {
        const char* typed;
        const char* text;
        size_t paragraphs;
    };
    const Case cases[] = {
        {"\x01\x1b\x7f", "", 1},
        {"a\tb", "a\tb", 1},
        {"a\x08"
         "b",
         "ab", 1},
        {"x\ry", "x", 2},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 1},  // outside the BMP: one character
    };
    for (const Case& c : cases) {
        init_session();
        editor_type_text(shell_, c.typed);
        EXPECT_EQ(para_text(0), c.text) << c.typed;
        EXPECT_EQ(g_document.section_at(0).paragraphs.size(), c.paragraphs) << c.typed;
    }
    // Only ignored characters: nothing changed, nothing stacked.
    init_session();
    shell_.title.clear();
    editor_type_text(shell_, "\x01");
    EXPECT_FALSE(g_modified);
    EXPECT_FALSE(g_edit_history.can_undo());
    EXPECT_EQ(shell_.title, "");
}

TEST_F(EditorTest, EnterAddsAnEmptyParagraphAfterTheCaretWithoutSplitting) {
    editor_type_text(shell_, "abcdef");
    g_cursor.set(Position{1, 1, 0, 3});
    editor_type_text(shell_, "\r");
    ASSERT_EQ(g_document.section_at(0).paragraphs.size(), 2u);
    EXPECT_EQ(para_text(0), "abcdef");
    EXPECT_EQ(g_document.section_at(0).paragraphs[1].id, 2u);
    EXPECT_EQ(caret(), (Position{1, 2, 0, 0}));
    // Typing into the new paragraph (no runs yet) creates its first run in style 1.
    editor_type_text(shell_, "z");
    ASSERT_EQ(g_document.section_at(0).paragraphs[1].runs.size(), 1u);
    EXPECT_EQ(g_document.section_at(0).paragraphs[1].runs[0].style_id, 1u);
    EXPECT_EQ(para_text(1), "z");
}

TEST_F(EditorTest, BackspaceRemovesTheWholeCharacterBeforeTheCaret) {
    editor_type_text(shell_, "a한");
    editor_backspace(shell_);
    EXPECT_EQ(para_text(0), "a");
    EXPECT_EQ(caret().offset, 1u);
    editor_backspace(shell_);
    EXPECT_EQ(para_text(0), "");
    EXPECT_EQ(caret().offset, 0u);

    // At the start of the run: nothing happens, nothing is stacked.
    init_session();
    editor_backspace(shell_);
    EXPECT_FALSE(g_edit_history.can_undo());
    EXPECT_FALSE(g_modified);
}

TEST_F(EditorTest, EditsAtAStaleCaretStayInsideTheRunAndOnCharacterBoundaries) {
    // A caret past the end of its run (offset 1 in an empty run).
    editor_type_text(shell_, "a");
    editor_backspace(shell_);
    g_cursor.set(Position{1, 1, 0, 1});
    editor_backspace(shell_);
    EXPECT_EQ(para_text(0), "");

    // A caret inside a multi-byte character (undo left it there) acts at its start.
    init_session();
    editor_type_text(shell_, "가나");
    g_cursor.set(Position{1, 1, 0, 4});
    editor_backspace(shell_);
    EXPECT_EQ(para_text(0), "나");
    g_cursor.set(Position{1, 1, 0, 2});
    editor_type_text(shell_, "x");
    EXPECT_EQ(para_text(0), "x나");
    EXPECT_TRUE(utf8_is_valid(para_text(0)));

    // A caret naming a paragraph that does not exist changes nothing, and the edits that
    // were refused are neither stacked nor do they mark the document modified.
    const std::string undo_before = g_edit_history.undo_name();
    const size_t events_before = g_edit_history.events().size();
    g_modified = false;
    shell_.title.clear();
    for (const Position stale : {Position{1, 99, 0, 0}, Position{7, 1, 0, 0}}) {
        g_cursor.set(stale);
        editor_backspace(shell_);
        editor_type_text(shell_, "q");
        shell_.clipboard = "pasted";
        editor_paste(shell_);
        editor_cut(shell_);
        EXPECT_EQ(caret(), stale);
    }
    g_cursor.set(Position{7, 1, 0, 0});
    editor_type_text(shell_, "\r");  // Enter in a section that does not exist
    EXPECT_EQ(g_document.plain_text(), "x나\n");
    EXPECT_EQ(g_edit_history.events().size(), events_before);
    EXPECT_EQ(g_edit_history.undo_name(), undo_before);
    EXPECT_FALSE(g_modified);
    EXPECT_EQ(shell_.title, "");

    // Enter in an existing section whose paragraph the caret does not name adds a paragraph
    // at the section's end, which can be typed into.
    g_cursor.set(Position{1, 99, 0, 0});
    editor_type_text(shell_, "\rq");
    EXPECT_EQ(g_document.plain_text(), "x나\nq\n");
    EXPECT_TRUE(g_modified);
}

// After undo and redo the caret stands in a paragraph that exists: where the undone edit
// began, or behind what the redone edit did. Text typed next arrives there.
TEST_F(EditorTest, UndoAndRedoPutTheCaretWhereTheEditHappened) {
    enum Step { Undo, Redo, Backspace, Cut, PasteXY };
    struct Case {
        const char* what;
        const char* typed;  // typed first, caret at the end
        std::vector<Step> steps;
        const char* then_typed;
        const char* text;  // the whole document afterwards
    };
    const Case cases[] = {
        {"undo typing", "abc", {Undo}, "!", "ab!\n"},
        {"undo Enter", "abc\r", {Undo}, "xyz", "abcxyz\n"},
        {"undo Enter then redo", "abc\r", {Undo, Redo}, "xyz", "abc\nxyz\n"},
        {"undo text and two Enters", "a\r\rb", {Undo, Undo, Undo}, "!", "a!\n"},
        {"undo two Enters, redo one", "a\r\r", {Undo, Undo, Redo}, "!", "a\n!\n"},
        {"undo Backspace", "ab", {Backspace, Undo}, "!", "ab!\n"},
        {"redo Backspace", "ab", {Backspace, Undo, Redo}, "!", "a!\n"},
        {"undo Cut", "ab", {Cut, Undo}, "!", "!ab\n"},
        {"redo Cut", "ab", {Cut, Undo, Redo}, "!", "!\n"},
        {"undo Paste", "ab", {PasteXY, Undo}, "!", "ab!\n"},
        {"redo Paste", "ab", {PasteXY, Undo, Redo}, "!", "abxy!\n"},
        {"undo the first character", "a", {Undo}, "b", "b\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        init_session();
        editor_type_text(shell_, c.typed);
        for (Step step : c.steps) {
            switch (step) {
                case Undo:
                    EXPECT_TRUE(editor_undo(shell_));
                    break;
                case Redo:
                    EXPECT_TRUE(editor_redo(shell_));
                    break;
                case Backspace:
                    editor_backspace(shell_);
                    break;
                case Cut:
                    editor_cut(shell_);
                    break;
                case PasteXY:
                    shell_.clipboard = "xy";
                    editor_paste(shell_);
                    break;
            }
            EXPECT_NE(find_paragraph(&g_document, caret().section_id, caret().paragraph_id), nullptr);
        }
        editor_type_text(shell_, c.then_typed);
        EXPECT_EQ(g_document.plain_text(), c.text);
    }

    // Undo of Enter typed in the middle of the document returns to the paragraph above.
    init_session();
    editor_type_text(shell_, "one\rthree");
    g_cursor.set(Position{1, 1, 0, 3});
    editor_type_text(shell_, "\r");
    editor_undo(shell_);
    EXPECT_EQ(caret(), (Position{1, 1, 0, 3}));
    editor_type_text(shell_, "+");
    EXPECT_EQ(g_document.plain_text(), "one+\nthree\n");
}

TEST_F(EditorTest, CopyAndCutTakeTheCaretParagraph) {
    Paragraph& para = g_document.section_at(0).paragraphs[0];
    para.runs[0].text = "ab";
    para.runs.push_back(tivra::Run{2, "cd"});
    g_cursor.set(Position{1, 1, 1, 1});
    editor_copy(shell_);
    EXPECT_EQ(shell_.clipboard, "abcd");
    EXPECT_FALSE(g_modified);

    shell_.clipboard.reset();
    editor_cut(shell_);
    EXPECT_EQ(shell_.clipboard, "abcd");
    EXPECT_EQ(para_text(0), "cd");  // only the first run's text goes
    EXPECT_EQ(caret(), (Position{1, 1, 0, 0}));
    EXPECT_TRUE(g_modified);

    // An empty paragraph: nothing to cut, nothing stacked.
    init_session();
    editor_cut(shell_);
    EXPECT_FALSE(g_edit_history.can_undo());
    EXPECT_FALSE(g_modified);
}

TEST_F(EditorTest, PasteInsertsTheClipboardTextAsIs) {
    editor_type_text(shell_, "[]");
    g_cursor.set(Position{1, 1, 0, 1});
    shell_.clipboard = "x\r\ny한";
    editor_paste(shell_);
    EXPECT_EQ(para_text(0), "[x\r\ny한]");
    EXPECT_EQ(caret().offset, 1u + 7u);
    EXPECT_EQ(g_edit_history.undo_name(), "Insert text");

    // Nothing on the clipboard: nothing happens.
    init_session();
    shell_.clipboard.reset();
    editor_paste(shell_);
    EXPECT_FALSE(g_edit_history.can_undo());
}

TEST_F(EditorTest, SelectAllPutsTheCaretAtTheEndOfTheLastParagraph) {
    editor_type_text(shell_, "abc\rde");
    g_cursor.set(Position{1, 1, 0, 1});
    editor_select_all(shell_);
    EXPECT_EQ(g_cursor.anchor(), (Position{1, 1, 0, 0}));
    EXPECT_EQ(caret(), (Position{1, 2, 0, 2}));

    // An empty document: the caret stays.
    init_session();
    g_cursor.set(Position{1, 1, 0, 0});
    editor_select_all(shell_);
    EXPECT_EQ(caret(), (Position{1, 1, 0, 0}));
}

TEST_F(EditorTest, UndoAndRedoMarkModifiedOnlyWhenTheyActed) {
    EXPECT_FALSE(editor_undo(shell_));
    EXPECT_FALSE(g_modified);
    EXPECT_EQ(shell_.title, "");

    editor_type_text(shell_, "a");
    g_modified = false;
    EXPECT_TRUE(editor_undo(shell_));
    EXPECT_EQ(para_text(0), "");
    EXPECT_TRUE(g_modified);
    EXPECT_EQ(caret(), (Position{1, 1, 0, 0}));  // where the undone insertion began
    EXPECT_TRUE(editor_redo(shell_));
    EXPECT_EQ(para_text(0), "a");
    EXPECT_FALSE(editor_redo(shell_));
}

TEST_F(EditorTest, OnlyTypingClearsTheSearchHits) {
    editor_type_text(shell_, "abc");
    const std::vector<std::pair<uint32_t, uint32_t>> hits = {{1, 1}};
    g_find_hits = hits;
    editor_backspace(shell_);
    shell_.clipboard = "x";
    editor_paste(shell_);
    editor_undo(shell_);
    editor_redo(shell_);
    editor_cut(shell_);
    EXPECT_EQ(g_find_hits, hits);
    editor_type_text(shell_, "y");
    EXPECT_TRUE(g_find_hits.empty());
}

TEST_F(EditorTest, CompositionRecordsWhereItStarted) {
    editor_type_text(shell_, "ab");
    editor_composition_started();
    EXPECT_TRUE(g_ime.is_active());
    EXPECT_EQ(g_ime.start(), (Position{1, 1, 0, 2}));
    editor_composition_ended();
    EXPECT_FALSE(g_ime.is_active());
    editor_composition_ended();  // ending twice is harmless
    EXPECT_FALSE(g_ime.is_active());
}

}  // namespace
}  // namespace tivra
