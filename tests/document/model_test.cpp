/*
 * Unit tests for the document model and for IME composition state. They check that a new Document
 * starts empty, how add_paragraph creates a section when needed and numbers paragraphs within each
 * section, and how a structure type sets outline level, tag and importance. They also cover how
 * styles take their ids from their list position, and how plain_text and outline are built. Each
 * test makes its own Document, so no state carries between tests.
 */
#include "document/model.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "document/ime.h"

namespace tivra {
namespace {

TEST(DocumentModel, NewDocumentIsEmptyWithDefaultMetadata) {
    Document doc;
    EXPECT_EQ(doc.metadata().language, "ko-KR");
    EXPECT_EQ(doc.section_count(), 0u);
    // Section ids start at 1, so the first section created later gets id 1.
    EXPECT_EQ(doc.next_section_id(), 1u);
    EXPECT_TRUE(doc.char_styles().empty());
    EXPECT_EQ(doc.plain_text(), "");
    // section_at is bounds-checked and throws on an empty document instead of returning anything.
    EXPECT_THROW(doc.section_at(0), std::out_of_range);
}

TEST(DocumentModel, AddParagraphCreatesSectionAndAppendsToLastSection) {
    Document doc;
    // No section exists yet, so add_paragraph must create one before appending; the second
    // argument becomes para_style_id.
    Paragraph* first = doc.add_paragraph(StructureType::Body, 0);
    ASSERT_EQ(doc.section_count(), 1u);
    EXPECT_EQ(doc.section_at(0).id, 1u);
    EXPECT_EQ(doc.section_at(0).page_style_id, 0u);  // no page styles yet
    EXPECT_EQ(first->section_id, 1u);
    EXPECT_EQ(first->id, 1u);
    EXPECT_EQ(first->outline_level, 0);
    EXPECT_EQ(first->semantic_tag, "body");
    EXPECT_EQ(first->importance, 0.5f);
    EXPECT_TRUE(first->runs.empty());

    // Paragraph ids count within the section, so the second paragraph gets 2.
    EXPECT_EQ(doc.add_paragraph(StructureType::Body, 0)->id, 2u);
    EXPECT_EQ(doc.section_at(0).paragraphs.size(), 2u);

    doc.add_section();
    doc.add_section();
    // add_paragraph appends to the last section (id 3), not the first, and ids restart at 1 there
    // because that section is empty; section id 2 keeps no paragraphs.
    Paragraph* later = doc.add_paragraph(StructureType::Body, 4);
    EXPECT_EQ(later->section_id, 3u);
    EXPECT_EQ(later->id, 1u);
    EXPECT_EQ(later->para_style_id, 4u);
    EXPECT_EQ(doc.section_at(1).paragraphs.size(), 0u);
}

TEST(DocumentModel, NewSectionTakesTheFirstPageStyle) {
    Document doc;
    PageStyle a4;
    a4.name = "A4";
    doc.add_page_style(a4);
    doc.add_page_style(PageStyle{});
    // Two page styles exist, but the new section takes id 1, the first one, not the latest.
    EXPECT_EQ(doc.add_section()->page_style_id, 1u);
}

// Heading kinds 10 to 15 map to levels 1 to 6, with importance falling by 0.1 from 1.0 to 0.5.
// Caption and footnote get 0.3. Values outside the known kinds (0, 1, 25, 255) fall back to the
// body tag with level 0.
TEST(DocumentModel, KindSetsLevelTagAndImportance) {
    struct Case {
        uint8_t type;
        uint8_t level;
        const char* tag;
        float importance;
    } cases[] = {
        {10, 1, "heading", 1.0f}, {11, 2, "heading", 0.9f},  {12, 3, "heading", 0.8f},
        {13, 4, "heading", 0.7f}, {14, 5, "heading", 0.6f},  {15, 6, "heading", 0.5f},
        {20, 0, "body", 0.5f},    {30, 0, "list", 0.5f},     {40, 0, "table", 0.5f},
        {50, 0, "caption", 0.3f}, {60, 0, "footnote", 0.3f}, {70, 0, "code", 0.5f},
        {0, 0, "body", 0.5f},     {1, 0, "body", 0.5f},      {25, 0, "body", 0.5f},
        {255, 0, "body", 0.5f},
    };
    for (const Case& c : cases) {
        Document doc;
        const Paragraph* p = doc.add_paragraph(static_cast<StructureType>(c.type), 0);
        // The raw type value is stored as given, even when it names no known kind.
        EXPECT_EQ(static_cast<int>(p->type), c.type);
        EXPECT_EQ(p->outline_level, c.level) << int(c.type);
        EXPECT_EQ(p->semantic_tag, c.tag) << int(c.type);
        EXPECT_EQ(p->importance, c.importance) << int(c.type);
    }
}

// The next id is the largest id plus one, not the count plus one: ids 1, 2, 7 give 8, and dropping
// 7 gives 3.
TEST(DocumentModel, NextParagraphIdIsLargestPlusOne) {
    Section section;
    EXPECT_EQ(section.next_paragraph_id(), 1u);
    for (uint32_t id : {1u, 2u, 7u}) {
        Paragraph p;
        p.id = id;
        section.paragraphs.push_back(p);
    }
    EXPECT_EQ(section.next_paragraph_id(), 8u);
    section.paragraphs.pop_back();
    EXPECT_EQ(section.next_paragraph_id(), 3u);
}

TEST(DocumentModel, StylesAreNumberedByListPosition) {
    Document doc;
    doc.add_char_style(CharStyle{});
    doc.add_char_style(CharStyle{});
    CharStyle odd;
    odd.id = 99;
    odd.name = "Odd";
    // The id passed in (99) is overwritten by the list position, so the third style becomes 3 and
    // lookup by 99 fails.
    EXPECT_EQ(doc.add_char_style(odd), 3u);
    EXPECT_EQ(doc.char_styles().back().id, 3u);
    ASSERT_NE(doc.find_char_style(3), nullptr);
    EXPECT_EQ(doc.find_char_style(3)->name, "Odd");
    EXPECT_EQ(doc.find_char_style(99), nullptr);

    EXPECT_EQ(doc.add_para_style(ParaStyle{}), 1u);
    EXPECT_EQ(doc.add_page_style(PageStyle{}), 1u);
    EXPECT_NE(doc.find_para_style(1), nullptr);
    // Style ids are 1-based, so id 0 finds nothing, and neither does an id past the end.
    EXPECT_EQ(doc.find_page_style(0), nullptr);
    EXPECT_EQ(doc.find_page_style(2), nullptr);
}

// Pins the default field values so that a change to any of them fails here.
TEST(DocumentModel, StyleDefaults) {
    CharStyle c;
    EXPECT_EQ(c.font_family, "Malgun Gothic");
    EXPECT_EQ(c.size_pt, 10.0f);
    EXPECT_EQ(c.color, 0x000000u);
    EXPECT_EQ(c.background, 0xFFFFFFu);
    EXPECT_FALSE(c.parent_id.has_value());
    ParaStyle p;
    EXPECT_EQ(p.metrics[4], 2.0f);
    EXPECT_EQ(p.metrics[5], 1.5f);
    PageStyle g;
    EXPECT_EQ(g.width, 210.0f);
    EXPECT_EQ(g.height, 297.0f);
    EXPECT_EQ(g.aux, 1);
}

TEST(DocumentModel, PlainTextEndsEveryParagraphWithLineFeed) {
    Document doc;
    doc.add_paragraph(StructureType::Body, 0)->runs.push_back({0, "a"});
    doc.section_at(0).paragraphs.back().runs.push_back({1, "b"});
    doc.add_section();
    doc.add_paragraph(StructureType::Body, 0);  // no runs
    EXPECT_EQ(doc.section_at(0).paragraphs[0].plain_text(), "ab");
    // Run texts join with no separator, and every paragraph, including one with no runs, ends with
    // a line feed: "ab\n" plus "\n".
    EXPECT_EQ(doc.plain_text(), "ab\n\n");
}

TEST(DocumentModel, OutlineListsHeadingsByLevelNotByKind) {
    Document doc;
    doc.add_paragraph(StructureType::Heading1, 0)->runs.push_back({0, "Intro"});
    doc.add_paragraph(StructureType::Body, 0)->runs.push_back({0, "text"});
    doc.add_paragraph(StructureType::Body, 0)->outline_level = 2;  // a body that claims a level
    Paragraph* demoted = doc.add_paragraph(StructureType::Heading3, 0);
    demoted->outline_level = 0;
    // Only paragraphs with a nonzero outline_level are listed, so the body paragraph claiming
    // level 2 (id 3) appears and the demoted heading (id 4) does not.
    const auto outline = doc.outline();
    ASSERT_EQ(outline.size(), 2u);
    EXPECT_EQ(outline[0].paragraph_id, 1u);
    EXPECT_EQ(outline[0].type, StructureType::Heading1);
    EXPECT_EQ(outline[0].outline_level, 1);
    EXPECT_EQ(outline[0].text, "Intro");
    EXPECT_EQ(outline[1].paragraph_id, 3u);
    EXPECT_EQ(outline[1].type, StructureType::Body);
}

TEST(ImeComposition, StateTransitions) {
    ImeComposition ime;
    EXPECT_FALSE(ime.is_active());
    ime.begin();
    EXPECT_TRUE(ime.is_active());
    // end returns the composed text and leaves the composing state; with nothing set it returns an
    // empty string.
    EXPECT_EQ(ime.end(), "");
    EXPECT_FALSE(ime.is_active());

    ime.begin();
    ime.set_start({1, 2, 0, 3});
    ime.set_text("\xED\x95\x9C");
    EXPECT_EQ(ime.end(), "\xED\x95\x9C");
    // A second end while inactive returns an empty string, because the first end cleared the text.
    EXPECT_EQ(ime.end(), "");

    ime.begin();
    ime.set_text("x");
    ime.begin();  // restarting clears the text and stays composing
    EXPECT_TRUE(ime.is_active());
    EXPECT_EQ(ime.text(), "");

    ime.cancel();
    // Calling cancel twice is harmless: the state stays inactive and the text stays empty.
    ime.cancel();
    EXPECT_FALSE(ime.is_active());
    EXPECT_EQ(ime.text(), "");
    EXPECT_EQ(ime.start(), (Position{1, 2, 0, 3}));  // kept until the next set_start
}

}  // namespace
}  // namespace tivra
