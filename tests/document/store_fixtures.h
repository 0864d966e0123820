// Helpers shared by the document store tests: a scratch folder, the documents they save and
// a field-by-field comparison of two documents.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "document/model.h"

namespace tivra::store_test {

// A folder of its own for one test, removed with everything in it afterwards.
class ScratchDir {
public:
    // The name joins the test name, a salt drawn once per process and a counter, so two folders in
    // one test or in concurrent runs do not collide. Outside a running test the name part is "x".
    // Any leftover folder with the same name is removed first.
    ScratchDir() {
        static std::atomic<int> counter{0};
        static const unsigned salt = std::random_device{}();
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::filesystem::path(testing::TempDir()) /
                ("store_" + std::string(info ? info->name() : "x") + "_" + std::to_string(salt) + "_" +
                 std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // Joins a file name onto the scratch folder.
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
    // Reads the whole file as raw bytes; when the file cannot be opened, the stream fails and the
    // result is empty.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    // trunc replaces any earlier content, so the file holds exactly these bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The document a new session starts with.
inline Document session_document() {
    // Differs from the session document in the query tests: it has two named char styles, Normal
    // (id 1) and Bold (id 2), plus a Body para style and an A4 page style, each with id 1.
    Document doc;
    doc.metadata().title = "Untitled";
    CharStyle normal;
    normal.name = "Normal";
    doc.add_char_style(normal);
    CharStyle bold;
    bold.name = "Bold";
    bold.bold = true;
    doc.add_char_style(bold);
    ParaStyle body;
    body.name = "Body";
    doc.add_para_style(body);
    PageStyle a4;
    a4.name = "A4";
    doc.add_page_style(a4);
    Paragraph* p = doc.add_paragraph(StructureType::Body, 1);
    p->runs.push_back(Run{1, ""});
    return doc;
}

// A document with some of everything, different from the session document in every record.
inline Document sample_document(const std::string& salt) {
    // The salt changes the title and run texts, so samples with different salts differ in their
    // text.
    Document doc = session_document();
    doc.metadata().title = "보고서 " + salt;
    doc.metadata().author = "Kim";
    // Replaces the single empty run with two runs, the second using style 2, which is Bold.
    doc.section_at(0).paragraphs[0].runs = {Run{1, "첫 문단 " + salt}, Run{2, " bold"}};
    doc.add_paragraph(StructureType::Heading2, 1)->runs.push_back(Run{1, "제목 😀"});
    // The list item goes into a second section, so the sample holds two sections.
    doc.add_section();
    doc.add_paragraph(StructureType::ListItem, 1)->runs.push_back(Run{2, "item " + salt});
    return doc;
}

inline void expect_same_styles(const Document& a, const Document& b) {
    // Styles are compared by list position; ASSERT on the sizes returns from the helper before the
    // loop could index past the shorter list.
    ASSERT_EQ(a.char_styles().size(), b.char_styles().size());
    for (size_t i = 0; i < a.char_styles().size(); ++i) {
        const CharStyle& x = a.char_styles()[i];
        const CharStyle& y = b.char_styles()[i];
        EXPECT_EQ(x.id, y.id);
        EXPECT_EQ(x.name, y.name);
        EXPECT_EQ(x.font_family, y.font_family);
        EXPECT_EQ(x.size_pt, y.size_pt);
        EXPECT_EQ(x.bold, y.bold);
        EXPECT_EQ(x.italic, y.italic);
        EXPECT_EQ(x.underline, y.underline);
        EXPECT_EQ(x.strike, y.strike);
        EXPECT_EQ(x.color, y.color);
        EXPECT_EQ(x.background, y.background);
        EXPECT_EQ(x.parent_id, y.parent_id);
    }
    ASSERT_EQ(a.para_styles().size(), b.para_styles().size());
    for (size_t i = 0; i < a.para_styles().size(); ++i) {
        const ParaStyle& x = a.para_styles()[i];
        const ParaStyle& y = b.para_styles()[i];
        EXPECT_EQ(x.id, y.id);
        EXPECT_EQ(x.name, y.name);
        EXPECT_EQ(x.align, y.align);
        EXPECT_EQ(x.metrics, y.metrics);
        EXPECT_EQ(x.ref1, y.ref1);
        EXPECT_EQ(x.ref2, y.ref2);
    }
    ASSERT_EQ(a.page_styles().size(), b.page_styles().size());
    for (size_t i = 0; i < a.page_styles().size(); ++i) {
        const PageStyle& x = a.page_styles()[i];
        const PageStyle& y = b.page_styles()[i];
        EXPECT_EQ(x.id, y.id);
        EXPECT_EQ(x.name, y.name);
        EXPECT_EQ(x.width, y.width);
        EXPECT_EQ(x.height, y.height);
        EXPECT_EQ(x.margin_top, y.margin_top);
        EXPECT_EQ(x.margin_bottom, y.margin_bottom);
        EXPECT_EQ(x.margin_left, y.margin_left);
        EXPECT_EQ(x.margin_right, y.margin_right);
        EXPECT_EQ(x.aux, y.aux);
        EXPECT_EQ(x.landscape, y.landscape);
    }
}

// Compares what a save keeps: metadata, styles, section ids and page styles, and every
// paragraph's fields and text in document order. Paragraph ids are compared only when
// `same_paragraph_ids` (a save numbers them by position); runs are compared one by one only
// when `same_runs` (a save cuts overlong runs into several).
inline void expect_same_document(const Document& a, const Document& b, bool same_paragraph_ids = true,
                                 bool same_runs = true) {
    EXPECT_EQ(a.metadata().title, b.metadata().title);
    EXPECT_EQ(a.metadata().author, b.metadata().author);
    EXPECT_EQ(a.metadata().language, b.metadata().language);
    EXPECT_EQ(a.metadata().aux1, b.metadata().aux1);
    EXPECT_EQ(a.metadata().aux2, b.metadata().aux2);
    expect_same_styles(a, b);
    ASSERT_EQ(a.section_count(), b.section_count());
    for (size_t s = 0; s < a.section_count(); ++s) {
        const Section& x = a.section_at(s);
        const Section& y = b.section_at(s);
        EXPECT_EQ(x.id, y.id);
        EXPECT_EQ(x.page_style_id, y.page_style_id);
        ASSERT_EQ(x.paragraphs.size(), y.paragraphs.size()) << "section " << s;
        for (size_t i = 0; i < x.paragraphs.size(); ++i) {
            const Paragraph& p = x.paragraphs[i];
            const Paragraph& q = y.paragraphs[i];
            if (same_paragraph_ids) {
                EXPECT_EQ(p.id, q.id);
            }
            // Each paragraph in b must point to the section that holds it, whatever section_id a
            // had.
            EXPECT_EQ(q.section_id, y.id);
            EXPECT_EQ(p.para_style_id, q.para_style_id);
            EXPECT_EQ(p.type, q.type);
            EXPECT_EQ(p.outline_level, q.outline_level);
            EXPECT_EQ(p.semantic_tag, q.semantic_tag);
            EXPECT_EQ(p.aux, q.aux);
            EXPECT_EQ(p.importance, q.importance);
            // Text is compared even when runs are not, because cutting a run into several keeps
            // the joined text the same.
            EXPECT_EQ(p.plain_text(), q.plain_text()) << "section " << s << " paragraph " << i;
            if (same_runs) {
                ASSERT_EQ(p.runs.size(), q.runs.size());
                for (size_t r = 0; r < p.runs.size(); ++r) {
                    EXPECT_EQ(p.runs[r].style_id, q.runs[r].style_id);
                    EXPECT_EQ(p.runs[r].text, q.runs[r].text);
                }
            }
        }
    }
    // A final check over the whole document text, including the line feed after every paragraph.
    EXPECT_EQ(a.plain_text(), b.plain_text());
}

}  // namespace tivra::store_test
