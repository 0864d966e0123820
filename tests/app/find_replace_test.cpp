#include "app/find_replace.h"

#include <initializer_list>
#include <random>

#include "app/editor.h"
#include "app/menu_model.h"
#include "app/store_document_files.h"
#include "app/window/commands.h"
#include "core/text.h"
#include "tests/app/app_fixture.h"

namespace tivra {
namespace {

class FindReplaceTest : public AppTest {
protected:
    static uint32_t para_id(size_t index) { return g_document.section_at(0).paragraphs.at(index).id; }
    const std::vector<RecordedBox>& boxes() const { return shell_.fake_dialogs.boxes; }
    void find(const std::string& text) { find_window_find_next(shell_, text); }
    void replace(const std::string& text, const std::string& with) { find_window_replace(shell_, text, with); }

    MemoryDocumentFiles files_;
};

TEST_F(FindReplaceTest, FindNextCyclesThroughTheHitsAndWraps) {
    set_paragraph_texts({"one", "xABCx", "two", "three", "ABC at the start"});
    find("abc");
    EXPECT_EQ(g_find_hits, (std::vector<std::pair<uint32_t, uint32_t>>{{1, para_id(1)}, {1, para_id(4)}}));
    EXPECT_EQ(caret(), (Position{1, para_id(1), 0, 0}));
    EXPECT_GT(shell_.repaints, 0);
    // F3 searches again for the same text and moves on; after the last hit it wraps.
    find_next(shell_);
    EXPECT_EQ(caret(), (Position{1, para_id(4), 0, 0}));
    find_next(shell_);
    EXPECT_EQ(caret(), (Position{1, para_id(1), 0, 0}));
    EXPECT_EQ(g_find_index, 0);
    EXPECT_TRUE(boxes().empty());

    // Hits found again after the document lost one: the index stays within the new list.
    g_document.section_at(0).paragraphs[4].runs[0].text = "gone";
    find_next(shell_);
    find_next(shell_);
    EXPECT_EQ(caret(), (Position{1, para_id(1), 0, 0}));
    EXPECT_EQ(g_find_index, 0);
}

TEST_F(FindReplaceTest, NothingFoundAndEmptyFindText) {
    set_paragraph_texts({"한글 text"});
    find("글 T");
    ASSERT_EQ(g_find_hits.size(), 1u);

    find("zzz");
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].title, "Find");
    EXPECT_EQ(boxes()[0].text, "Not found.");
    EXPECT_EQ(boxes()[0].icon, MessageIcon::Information);
    EXPECT_TRUE(g_find_hits.empty());
    EXPECT_EQ(g_find_index, -1);

    // An empty field empties the find text; it and F3 then search nothing and say nothing.
    find("");
    EXPECT_EQ(g_find_text, "");
    find_next(shell_);
    EXPECT_EQ(boxes().size(), 1u);
}

TEST_F(FindReplaceTest, ReplaceChangesTheFirstOccurrenceInEachRunOfTheCurrentHit) {
    set_paragraph_texts({"x x"});
    replace("x", "y");  // no Find yet: nothing happens
    EXPECT_EQ(para_text(0), "x x");
    EXPECT_FALSE(g_modified);

    find("x");
    replace("x", "y");
    EXPECT_EQ(para_text(0), "y x");
    EXPECT_TRUE(g_modified);
    EXPECT_EQ(shell_.title, "* Untitled - Quorvel");
    // The search moved on and found the paragraph again: it still holds "x".
    EXPECT_EQ(g_find_hits.size(), 1u);
    EXPECT_EQ(g_find_text, "x");
    replace("x", "y");
    EXPECT_EQ(para_text(0), "y y");
    EXPECT_EQ(boxes().size(), 1u);  // "Not found." once no "x" is left
}

TEST_F(FindReplaceTest, ReplaceWorksRunByRunInTheCurrentHitOnly) {
    set_paragraph_texts({"cat", "cat"});
    Paragraph& para = g_document.section_at(0).paragraphs[1];
    para.runs = {tivra::Run{1, "a cat, a cat"}, tivra::Run{1, "ca"}, tivra::Run{1, "t cat"}};
    find("cat");
    find_next(shell_);  // the second paragraph is the current hit
    replace("cat", "개");
    // One replacement per run; "ca" + "t" across two runs is no occurrence.
    EXPECT_EQ(para.runs[0].text, "a 개, a cat");
    EXPECT_EQ(para.runs[1].text, "ca");
    EXPECT_EQ(para.runs[2].text, "t 개");
    EXPECT_EQ(para_text(0), "cat");

    // Find compares ASCII letters without case, Replace exactly: a hit found through
    // case folding is left as it is.
    g_document.section_at(0).paragraphs.resize(1);
    set_paragraph_texts({"CAT"});
    find("cat");
    g_modified = false;
    replace("cat", "dog");
    EXPECT_EQ(para_text(0), "CAT");
    EXPECT_FALSE(g_modified);
}

TEST_F(FindReplaceTest, TypingClearsTheHitsSoReplaceWaitsForTheNextFind) {
    set_paragraph_texts({"ab"});
    find("ab");
    editor_type_text(shell_, "c");
    EXPECT_TRUE(g_find_hits.empty());
    replace("ab", "zz");
    EXPECT_EQ(para_text(0), "cab");
    find_next(shell_);
    EXPECT_EQ(g_find_hits.size(), 1u);
}

// Replace edits the text outside the edit history; commands stacked before it would undo
// at offsets that no longer fit.
TEST_F(FindReplaceTest, ReplaceEmptiesTheUndoAndRedoStacks) {
    editor_type_text(shell_, "abcde");
    editor_backspace(shell_);
    editor_type_text(shell_, "가");
    editor_undo(shell_);  // something to redo as well
    ASSERT_TRUE(g_edit_history.can_undo());
    ASSERT_TRUE(g_edit_history.can_redo());
    find("abcd");
    replace("abcd", "");
    EXPECT_EQ(para_text(0), "");
    EXPECT_FALSE(g_edit_history.can_undo());
    EXPECT_FALSE(g_edit_history.can_redo());
    EXPECT_FALSE(editor_undo(shell_));
    EXPECT_FALSE(editor_redo(shell_));
    EXPECT_EQ(para_text(0), "");

    // A Replace that changes nothing keeps the history.
    editor_type_text(shell_, "Q");
    find("q");
    replace("q", "r");
    EXPECT_TRUE(g_edit_history.can_undo());
}

TEST_F(FindReplaceTest, FieldTextsAreCutTo255Units) {
    const std::u16string pair = u"\U0001F600";  // two units
    struct Case {
        std::u16string field;
        std::string expected;
    };
    const Case cases[] = {
        {u"", ""},
        {u"찾기", "찾기"},
        {std::u16string(255, u'a'), std::string(255, 'a')},
        {std::u16string(300, u'a'), std::string(255, 'a')},
        {std::u16string(256, u'가'), [] {
             std::string s;
             for (int i = 0; i < 255; ++i) s += "가";
             return s;
         }()},
        // A pair across the limit is left out whole, not halved.
        {std::u16string(254, u'a') + pair + u"b", std::string(254, 'a')},
        {std::u16string(253, u'a') + pair + u"b", std::string(253, 'a') + "\xF0\x9F\x98\x80"},
        // A lone surrogate typed into the field becomes U+FFFD.
        {std::u16string(1, char16_t{0xDC00}) + u"x", "\xEF\xBF\xBDx"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_field_text(c.field), c.expected) << "field of " << c.field.size() << " units";
    }
}

TEST_F(FindReplaceTest, MenuAndShortcutsOpenTheWindow) {
    on_command(shell_, files_, kCmdFind);
    EXPECT_EQ(shell_.find_windows, 1);
}

// Find, Find Next, Replace, typing, Enter, Backspace, Undo and Redo in random order: every
// run stays valid UTF-8 after every step, and the final document survives a save and a
// reload unchanged.
TEST_F(FindReplaceTest, RandomEditingWithFindAndReplaceKeepsTheDocumentValid) {
    std::mt19937 rng(1214);
    const char* const words[] = {"가", "나다", "한글", "a", "ab", "x", " ", "😀"};
    auto word = [&] { return std::string(words[rng() % std::size(words)]); };
    for (int step = 0; step < 4000; ++step) {
        switch (rng() % 10) {
            case 0:
            case 1:
            case 2:
                editor_type_text(shell_, word());
                break;
            case 3:
                editor_type_text(shell_, rng() % 4 == 0 ? "\r" : word() + word());
                break;
            case 4:
                editor_backspace(shell_);
                break;
            case 5:
                editor_undo(shell_);
                break;
            case 6:
                editor_redo(shell_);
                break;
            case 7:
                find(word());
                break;
            case 8:
                find_next(shell_);
                break;
            case 9:
                replace(rng() % 2 ? g_find_text : word(), rng() % 3 == 0 ? "" : word());
                break;
        }
        ASSERT_TRUE(all_runs_valid_utf8()) << "after step " << step;
        // Keep the document small enough for quick searches.
        if (g_document.plain_text().size() > 4000) {
            g_document.section_at(0).paragraphs.resize(1);
            g_document.section_at(0).paragraphs[0].runs = {tivra::Run{1, "a가"}};
            g_edit_history.clear();
        }
    }
    StoreDocumentFiles store;
    const std::string path = (dir_ / "random.vrld").string();
    FileStep step = FileStep::Open;
    const Status saved = store.save(path, g_document, step);
    ASSERT_TRUE(saved) << saved.error().message;
    Result<Document> loaded = store.load(path, step);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->plain_text(), g_document.plain_text());
}

}  // namespace
}  // namespace tivra
