/*
 * Tests the editing commands. Each command is built against a Document and a Position, run with
 * execute and checked against the paragraph's runs and cursor_after, then run with undo and
 * checked again. Two helpers build a one-paragraph document and fetch that paragraph. Cases cover
 * out-of-range run indexes and offsets, offsets inside a multibyte character, empty paragraphs and
 * missing targets. They also cover undo after the runs were changed behind the command's back.
 */
#include "document/commands.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace tivra {
namespace {

const std::string kGa = "\xEA\xB0\x80";  // U+AC00, three bytes

// One section (id 1) with one paragraph (id 1) holding the given runs.
Document doc_with_runs(std::vector<tivra::Run> runs) {
    Document doc;
    // The paragraph's runs are replaced wholesale, so an empty vector gives a paragraph with no
    // runs, which the empty-paragraph tests rely on.
    doc.add_paragraph(StructureType::Body, 0)->runs = std::move(runs);
    return doc;
}

const Paragraph& para(const Document& doc) {
    // Every test checks only the first paragraph of the first section, where doc_with_runs puts
    // its runs.
    return doc.section_at(0).paragraphs.at(0);
}

TEST(InsertTextCommand, InsertsAndUndoesByteExactly) {
    // Each case gives the starting runs, a Position (section id, paragraph id, run index, byte
    // offset), the text to insert, the run texts expected afterwards and the expected cursor.
    // Worked: inserting the three-byte kGa at offset 3 of "abc" leaves the cursor at 3 + 3 = 6.
    struct Case {
        std::vector<tivra::Run> runs;
        Position pos;
        std::string text;
        std::vector<std::string> after;  // run texts after execute
        Position cursor;
    } cases[] = {
        {{{0, "abc"}}, {1, 1, 0, 3}, kGa, {"abc" + kGa}, {1, 1, 0, 6}},
        {{{0, "abc"}}, {1, 1, 0, 0}, "x", {"xabc"}, {1, 1, 0, 1}},
        // run index past the end: the last run, offset lowered to its end
        {{{0, "ab"}, {0, "cd"}}, {1, 1, 5, 9}, "Z", {"ab", "cdZ"}, {1, 1, 1, 3}},
        {{{0, "abcd"}}, {1, 1, 0, 10}, "xy", {"abcdxy"}, {1, 1, 0, 6}},
        // an offset inside a character moves back to the character's start
        {{{0, "a" + kGa}}, {1, 1, 0, 2}, "b", {"ab" + kGa}, {1, 1, 0, 2}},
        {{{0, "a" + kGa}}, {1, 1, 0, 3}, "b", {"ab" + kGa}, {1, 1, 0, 2}},
    };
    for (const Case& c : cases) {
        Document doc = doc_with_runs(c.runs);
        // Style 7 is passed, yet the existing runs keep style 0; it is used only for a run created
        // in an empty paragraph.
        InsertTextCommand cmd(doc, c.pos, c.text, 7);
        EXPECT_EQ(cmd.name(), "Insert text");
        cmd.execute();
        std::vector<std::string> texts;
        for (const tivra::Run& r : para(doc).runs) texts.push_back(r.text);
        // In the third case, run index 5 of two runs falls back to run 1 and offset 9 is lowered
        // to that run's length 2, so "Z" lands after "cd" and the cursor sits at byte 3.
        EXPECT_EQ(texts, c.after) << c.after[0];
        EXPECT_EQ(cmd.cursor_after(), c.cursor) << c.after[0];
        for (size_t i = 0; i < c.runs.size(); ++i)
            EXPECT_EQ(para(doc).runs[i].style_id, 0u);  // run keeps its style
        // Undo must restore each original run byte for byte, including where the offset was
        // clamped or moved back out of a character.
        cmd.undo();
        for (size_t i = 0; i < c.runs.size(); ++i) EXPECT_EQ(para(doc).runs[i].text, c.runs[i].text);
    }
}

TEST(InsertTextCommand, CreatesRunInEmptyParagraphAndUndoRemovesIt) {
    Document doc = doc_with_runs({});
    // Run index 3 and offset 3 point nowhere in the empty paragraph; the command instead creates
    // one run in style 7 and puts the cursor at byte 2, the end of "hi".
    InsertTextCommand cmd(doc, {1, 1, 3, 3}, "hi", 7);
    cmd.execute();
    ASSERT_EQ(para(doc).runs.size(), 1u);
    EXPECT_EQ(para(doc).runs[0].style_id, 7u);
    EXPECT_EQ(para(doc).runs[0].text, "hi");
    EXPECT_EQ(cmd.cursor_after(), (Position{1, 1, 0, 2}));
    cmd.undo();
    // Undo removes the created run rather than leaving an empty one behind.
    EXPECT_TRUE(para(doc).runs.empty());
    // The same object must be re-executable after its undo.
    cmd.execute();  // redo
    EXPECT_EQ(para(doc).runs.size(), 1u);
}

TEST(InsertTextCommand, MissingParagraphChangesNothing) {
    Document doc = doc_with_runs({{0, "abc"}});
    // Paragraph id 9 does not exist, so execute and undo leave the runs alone and the cursor stays
    // a default Position.
    InsertTextCommand cmd(doc, {1, 9, 0, 0}, "x", 0);
    cmd.execute();
    cmd.undo();
    EXPECT_EQ(para(doc).runs[0].text, "abc");
    EXPECT_EQ(cmd.cursor_after(), Position{});
}

TEST(DeleteTextCommand, DeletesWithinOneRunAndUndoRestores) {
    // Each case deletes `length` bytes from one run of style 4, either after the offset (forward)
    // or before it. It gives the resulting text, the bytes reported as deleted and the cursor
    // offset. Worked: 3 bytes backward from offset 6 of "abc"+kGa removes kGa and leaves the
    // cursor at 3. Asking for 4 bytes backward from offset 2 of "abcde" can only take "ab".
    struct Case {
        std::string run;
        uint32_t offset;
        size_t length;
        bool forward;
        std::string after;
        std::string deleted;
        uint32_t cursor_offset;
    } cases[] = {
        {"abc" + kGa, 6, 3, false, "abc", kGa, 3},
        {"abcde", 2, 4, false, "cde", "ab", 0},
        {"abcde", 2, 10, true, "ab", "cde", 2},
        {"abcde", 9, 1, true, "abcde", "", 5},   // offset past the end: nothing after it
        {"abcde", 0, 1, false, "abcde", "", 0},  // backward at the start
        // lengths and offsets inside a character widen to whole characters
        {"a" + kGa + "b", 4, 1, false, "ab", kGa, 1},
        {"a" + kGa + "b", 1, 1, true, "ab", kGa, 1},
        {"a" + kGa + "b", 2, 1, true, "ab", kGa, 1},
        {"a" + kGa + "b", 3, 1, false, kGa + "b", "a", 0},
    };
    for (const Case& c : cases) {
        Document doc = doc_with_runs({{4, c.run}});
        DeleteTextCommand cmd(doc, {1, 1, 0, c.offset}, c.length, c.forward);
        EXPECT_EQ(cmd.name(), "Delete text");
        cmd.execute();
        // In the widening cases, the byte range 3 to 4 lies inside kGa, so kGa is deleted whole.
        // Offset 3 backward first moves back to 1, the start of kGa, and so deletes "a".
        EXPECT_EQ(para(doc).runs[0].text, c.after) << c.run << " " << c.offset;
        EXPECT_EQ(cmd.deleted_text(), c.deleted) << c.run << " " << c.offset;
        EXPECT_EQ(cmd.cursor_after().offset, c.cursor_offset) << c.run << " " << c.offset;
        EXPECT_EQ(cmd.deleted_style(), 4u);
        // Whatever the offsets, the text left in the run must stay valid UTF-8.
        EXPECT_TRUE(utf8_is_valid(para(doc).runs[0].text));
        cmd.undo();
        EXPECT_EQ(para(doc).runs[0].text, c.run);
    }
}

TEST(DeleteTextCommand, RunIndexNotInParagraphDoesNothing) {
    Document doc = doc_with_runs({{0, "ab"}, {0, "cd"}});
    // Run index 2 is past the last run. Unlike InsertTextCommand, the delete does not fall back to
    // the last run, and an empty paragraph gives it no run at all.
    DeleteTextCommand cmd(doc, {1, 1, 2, 1}, 1, false);
    cmd.execute();
    cmd.undo();
    EXPECT_EQ(para(doc).runs[0].text, "ab");
    EXPECT_EQ(para(doc).runs[1].text, "cd");
    Document empty = doc_with_runs({});
    DeleteTextCommand none(empty, {1, 1, 0, 0}, 1, true);
    none.execute();
    none.undo();
    EXPECT_TRUE(para(empty).runs.empty());
}

TEST(ApplyStyleCommand, SetsEveryRunAndUndoRestoresEach) {
    Document doc = doc_with_runs({{1, "a"}, {2, "b"}, {1, "c"}});
    ApplyStyleCommand cmd(doc, 1, 1, 4);
    EXPECT_EQ(cmd.name(), "Apply style");
    cmd.execute();
    for (const tivra::Run& r : para(doc).runs) EXPECT_EQ(r.style_id, 4u);
    // Undo puts back each run's own previous style, not one shared value, so the mixed 1, 2, 1
    // returns.
    cmd.undo();
    EXPECT_EQ(para(doc).runs[0].style_id, 1u);
    EXPECT_EQ(para(doc).runs[1].style_id, 2u);
    EXPECT_EQ(para(doc).runs[2].style_id, 1u);
}

class NewParagraphTest : public testing::Test {
protected:
    void SetUp() override {
        // The three paragraphs get ids 1, 3 and 4 by hand, leaving a gap so the tests can see
        // where a new id comes from and where the new paragraph goes.
        for (uint32_t id : {1u, 3u, 4u}) {
            Paragraph* p = doc.add_paragraph(StructureType::Body, 0);
            p->id = id;
            p->runs.push_back({0, "text" + std::to_string(id)});
        }
    }
    std::vector<uint32_t> ids() const {
        std::vector<uint32_t> out;
        for (const Paragraph& p : doc.section_at(0).paragraphs) out.push_back(p.id);
        return out;
    }
    Document doc;
};

TEST_F(NewParagraphTest, InsertsEmptyParagraphAfterCaretWithoutSplitting) {
    // The caret sits at byte 2 of paragraph 3's "text3", yet the command only inserts after that
    // paragraph. The new paragraph takes id 5, one more than the largest id 4, and lands between 3
    // and 4, while "text3" stays whole.
    NewParagraphCommand cmd(doc, {1, 3, 0, 2}, StructureType::Heading1, 2);
    EXPECT_EQ(cmd.name(), "New paragraph");
    cmd.execute();
    EXPECT_EQ(ids(), (std::vector<uint32_t>{1, 3, 5, 4}));
    EXPECT_EQ(cmd.cursor_after(), (Position{1, 5, 0, 0}));
    EXPECT_EQ(cmd.created_id(), 5u);
    const Paragraph& added = doc.section_at(0).paragraphs[2];
    EXPECT_EQ(added.section_id, 1u);
    EXPECT_EQ(added.type, StructureType::Heading1);
    EXPECT_EQ(added.para_style_id, 2u);
    EXPECT_EQ(added.outline_level, 0);  // no level, tag or weight whatever the kind
    EXPECT_EQ(added.semantic_tag, "");
    EXPECT_EQ(added.importance, 0.0f);
    EXPECT_TRUE(added.runs.empty());
    EXPECT_EQ(doc.section_at(0).paragraphs[1].plain_text(), "text3");
    cmd.undo();
    EXPECT_EQ(ids(), (std::vector<uint32_t>{1, 3, 4}));
}

TEST_F(NewParagraphTest, UnknownParagraphAppendsAndUnknownSectionDoesNothing) {
    // Paragraph 42 is not in section 1, so the new paragraph goes to the end with id 5. Section 9
    // does not exist, so nothing is created and created_id stays 0.
    NewParagraphCommand append(doc, {1, 42, 0, 0});
    append.execute();
    EXPECT_EQ(ids(), (std::vector<uint32_t>{1, 3, 4, 5}));
    NewParagraphCommand nowhere(doc, {9, 1, 0, 0});
    nowhere.execute();
    nowhere.undo();
    EXPECT_EQ(nowhere.created_id(), 0u);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{1, 3, 4, 5}));
}

TEST(FindParagraph, LooksThroughEverySectionWithTheId) {
    Document doc;
    doc.add_paragraph(StructureType::Body, 0);
    Section* dup = doc.add_section();
    dup->id = 1;  // a loaded file may repeat a section id
    Paragraph* second = doc.add_paragraph(StructureType::Body, 0);
    second->id = 9;
    // Section ids can repeat, so the lookup goes through every section with id 1; a null document
    // yields nullptr.
    EXPECT_EQ(find_paragraph(&doc, 1, 9), second);
    EXPECT_EQ(find_paragraph(&doc, 1, 1), &doc.section_at(0).paragraphs[0]);
    EXPECT_EQ(find_paragraph(&doc, 2, 1), nullptr);
    EXPECT_EQ(find_paragraph(nullptr, 1, 1), nullptr);
}

// Undo after the text was changed behind the command's back (a replace that edits runs
// directly) must stay inside the run.
TEST(CommandUndo, StalePositionsAreClampedNotThrown) {
    Document doc = doc_with_runs({{0, "abcdef"}});
    // The backward delete of 1 byte at offset 6 removes "f" from "abcdef", and inserting "XYZ" at
    // 5 then gives "abcdeXYZ". Overwriting the run with "x" leaves both commands holding positions
    // past the text.
    DeleteTextCommand del(doc, {1, 1, 0, 6}, 1, false);
    del.execute();
    InsertTextCommand ins(doc, {1, 1, 0, 5}, "XYZ", 0);
    ins.execute();

    doc.section_at(0).paragraphs[0].runs[0].text = "x";
    EXPECT_NO_THROW(ins.undo());
    EXPECT_NO_THROW(del.undo());
    EXPECT_EQ(para(doc).runs[0].text, "xf");  // nothing to erase past the end; "f" put at the end
    // With no runs left at all, both undos must still return without throwing.
    doc.section_at(0).paragraphs[0].runs.clear();
    EXPECT_NO_THROW(ins.undo());
    EXPECT_NO_THROW(del.undo());
}

}  // namespace
}  // namespace tivra
