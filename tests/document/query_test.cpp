/*
 * Tests for DocumentQuery, which reads a Document. The tests cover the JSON export's exact layout
 * and escaping, listing and filtering paragraphs, ASCII-folding search, context windows that cross
 * section boundaries, statistics and the structure tree. Local helpers build documents:
 * session_document mirrors a new session, add appends a paragraph with at most one run, and ids
 * extracts paragraph ids. The QueryTest fixture builds a two-section document that several tests
 * reuse. One test writes files to the temp folder and runs python3 to parse the export.
 */
#include "document/query.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <locale>
#include <sstream>

#include "core/text.h"
#include "document/commands.h"

namespace tivra {
namespace {

// The document a new session starts with: title, styles, one body paragraph with an empty run.
Document session_document() {
    Document doc;
    doc.metadata().title = "Untitled";
    doc.add_char_style(CharStyle{});
    doc.add_para_style(ParaStyle{});
    doc.add_page_style(PageStyle{});
    // The run has style 1 and empty text, so the export reports one run but zero characters.
    doc.add_paragraph(StructureType::Body, 1)->runs.push_back({1, ""});
    return doc;
}

// Empty text adds no run at all, so the paragraph reports 0 runs rather than one empty run.
Paragraph* add(Document& doc, StructureType type, const std::string& text) {
    Paragraph* p = doc.add_paragraph(type, 0);
    if (!text.empty()) p->runs.push_back({0, text});
    return p;
}

std::vector<uint32_t> ids(const std::vector<ParagraphInfo>& list) {
    std::vector<uint32_t> out;
    for (const ParagraphInfo& p : list) out.push_back(p.paragraph_id);
    return out;
}

TEST(DocumentJson, SessionDocumentExportsExactly) {
    // The whole string is compared, which fixes the two-space indent, the field order and the
    // printing of importance 0.5 as "0.5".
    EXPECT_EQ(DocumentQuery(session_document()).to_json(),
              "{\n"
              "  \"title\": \"Untitled\",\n"
              "  \"author\": \"\",\n"
              "  \"language\": \"ko-KR\",\n"
              "  \"stats\": {\n"
              "    \"sections\": 1,\n"
              "    \"paragraphs\": 1,\n"
              "    \"characters\": 0,\n"
              "    \"headings\": 0\n"
              "  },\n"
              "  \"sections\": [\n"
              "    {\n"
              "      \"section_id\": 1,\n"
              "      \"paragraphs\": [\n"
              "        {\n"
              "          \"paragraph_id\": 1,\n"
              "          \"type\": \"body\",\n"
              "          \"outline_level\": 0,\n"
              "          \"text\": \"\",\n"
              "          \"runs\": 1,\n"
              "          \"semantic_tag\": \"body\",\n"
              "          \"importance\": 0.5\n"
              "        }\n"
              "      ]\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(DocumentJson, HeadingParagraphAfterEnterAndEmptyContainers) {
    Document doc;
    add(doc, StructureType::Heading1, "Intro");
    // The paragraph this command adds is expected with no runs, an empty semantic_tag and
    // importance 0, unlike the body defaults that add_paragraph gives.
    NewParagraphCommand enter(doc, {1, 1, 0, 5});
    enter.execute();
    doc.add_section();
    const std::string json = DocumentQuery(doc).to_json();
    const char* expected_part =
        "  \"stats\": {\n"
        "    \"sections\": 2,\n"
        "    \"paragraphs\": 2,\n"
        "    \"characters\": 5,\n"
        "    \"headings\": 1\n"
        "  },\n"
        "  \"sections\": [\n"
        "    {\n"
        "      \"section_id\": 1,\n"
        "      \"paragraphs\": [\n"
        "        {\n"
        "          \"paragraph_id\": 1,\n"
        "          \"type\": \"heading1\",\n"
        "          \"outline_level\": 1,\n"
        "          \"text\": \"Intro\",\n"
        "          \"runs\": 1,\n"
        "          \"semantic_tag\": \"heading\",\n"
        "          \"importance\": 1\n"
        "        },\n"
        "        {\n"
        "          \"paragraph_id\": 2,\n"
        "          \"type\": \"body\",\n"
        "          \"outline_level\": 0,\n"
        "          \"text\": \"\",\n"
        "          \"runs\": 0,\n"
        "          \"semantic_tag\": \"\",\n"
        "          \"importance\": 0\n"
        "        }\n"
        "      ]\n"
        "    },\n"
        "    {\n"
        "      \"section_id\": 2,\n"
        "      \"paragraphs\": [\n"
        "      ]\n"
        "    }\n"
        "  ]\n"
        "}";
    // The metadata lines are not compared; only this tail of the export must appear.
    EXPECT_NE(json.find(expected_part), std::string::npos) << json;
    // The last 19 characters of an empty document's export show an empty sections array printed
    // across two lines with its closing bracket indented.
    EXPECT_EQ(DocumentQuery(Document{}).to_json().substr(DocumentQuery(Document{}).to_json().size() - 19),
              "\"sections\": [\n  ]\n}");
}

TEST(DocumentJson, EscapesControlBytesAndRepairsInvalidUtf8) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\"b\\c\td\ne\rf", "a\\\"b\\\\c\\td\\ne\\rf"},
        {std::string("\x1F\x01\x7F", 3), "\\u001f\\u0001\x7F"},
        {std::string("\0", 1), "\\u0000"},
        {"\xED\x95\x9C\xEA\xB8\x80", "\xED\x95\x9C\xEA\xB8\x80"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xEA\xB0", "\xEF\xBF\xBD"},                              // cut short
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
    };
    // PrintToString shows the input bytes in the failure message.
    for (const Case& c : cases) EXPECT_EQ(json_escape(c.in), c.out) << testing::PrintToString(c.in);
}

// Installs a comma-decimal, dot-grouping locale for C++ streams and, if one is installed, for the
// C library too. The export must still print '.' with no grouping, and must print NaN and both
// infinities as 0. Other values show six significant digits in the manner of %g, so 1234567
// becomes 1.23457e+06.
TEST(DocumentJson, ImportanceFormatIgnoresTheLocaleAndNonFiniteValues) {
    // A comma-decimal locale for C++ streams and, when one is installed, for the C library.
    struct CommaDecimal : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    // locale::global returns the previous global locale, which is kept to restore at the end.
    const std::locale old_global = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    // The name is copied into a std::string because later setlocale calls may overwrite the buffer
    // it points to.
    const std::string old_c = std::setlocale(LC_ALL, nullptr);
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
        // The first installed name wins; if none is installed, the C locale stays as it was and
        // only the C++ stream side is exercised.
        if (std::setlocale(LC_ALL, name) != nullptr) break;
    }

    struct Case {
        float value;
        const char* text;
    } cases[] = {
        {1.0f, "1"},
        {0.9f, "0.9"},
        {0.3f, "0.3"},
        {0.0f, "0"},
        {1e-07f, "1e-07"},
        {1234567.0f, "1.23457e+06"},
        {0.5f, "0.5"},
        {123456.0f, "123456"},
        {0.0001f, "0.0001"},
        {std::numeric_limits<float>::quiet_NaN(), "0"},
        {std::numeric_limits<float>::infinity(), "0"},
        {-std::numeric_limits<float>::infinity(), "0"},
    };
    for (const Case& c : cases) {
        Document doc;
        doc.add_paragraph(StructureType::Body, 0)->importance = c.value;
        const std::string json = DocumentQuery(doc).to_json();
        EXPECT_NE(json.find(std::string("\"importance\": ") + c.text + "\n"), std::string::npos)
            << c.text << "\n"
            << json;
    }
    // Large counts are printed without grouping separators.
    Document big;
    // With grouping "\3" and '.' as separator, a grouped count would read 1.234.567.
    big.add_paragraph(StructureType::Body, 0)->runs.push_back({0, std::string(1234567, 'x')});
    EXPECT_NE(DocumentQuery(big).to_json().find("\"characters\": 1234567,"), std::string::npos);

    // Restores the C locale and then the C++ global locale; EXPECT failures above do not return
    // early, so these lines always run.
    std::setlocale(LC_ALL, old_c.c_str());
    std::locale::global(old_global);
}

// Runs python3's json module over the export: the text must parse (strict UTF-8 decoding too),
// and every paragraph text must come back as the expected code points.
TEST(DocumentJson, ExportParsesWithARealJsonParser) {
    Document doc;
    // The explicit length keeps all six bytes, and the final byte is invalid UTF-8, so the title
    // must be repaired.
    doc.metadata().title = std::string("T\"\\\t\x01\xFF", 6);
    doc.metadata().author = "\xEC\x9E\x91\xEA\xB0\x80";
    const std::vector<std::string> texts = {
        "plain",
        std::string("ctl\x00\x1F\x7F", 6),
        "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xF0\x9F\x98\x80",
        "bad \xC3\x28 \xE2\x82 \xF0\x9F \xFF end",
        "line\r\nbreak\n",
    };
    for (const std::string& t : texts) add(doc, StructureType::Heading2, t);
    doc.add_section();
    // A NaN importance must still produce valid JSON, and the script expects it to read back as 0.
    add(doc, StructureType::Body, "x")->importance = std::numeric_limits<float>::quiet_NaN();
    doc.add_section();
    // An unknown type value with outline_level 255 and no runs must still export as parseable
    // JSON.
    Paragraph* odd = add(doc, static_cast<StructureType>(25), "");
    odd->outline_level = 255;

    const auto dir = std::filesystem::temp_directory_path();
    // The process id in the file name keeps concurrent test runs from sharing files.
    const std::string json_path = (dir / ("doc_json_" + std::to_string(::getpid()) + ".json")).string();
    const std::string out_path = json_path + ".out";
    // The temporary stream is flushed and closed at the end of this statement, before python3
    // reads the file.
    std::ofstream(json_path, std::ios::binary) << DocumentQuery(doc).to_json();
    const std::string script =
        "import json,sys\n"
        "d=json.load(open(sys.argv[1],encoding='utf-8',errors='strict'))\n"
        "o=open(sys.argv[2],'w')\n"
        "o.write(d['title'].encode('utf-8').hex()+'\\n')\n"
        "for s in d['sections']:\n"
        "  for p in s['paragraphs']:\n"
        "    o.write(p['text'].encode('utf-8').hex()+' '+repr(p['importance'])+'\\n')\n";
    const std::string script_path = json_path + ".py";
    std::ofstream(script_path) << script;
    const std::string command = "python3 '" + script_path + "' '" + json_path + "' '" + out_path + "'";
    // A nonzero exit means the JSON failed to parse or decode, or python3 could not run; the
    // message prints the export.
    ASSERT_EQ(std::system(command.c_str()), 0) << DocumentQuery(doc).to_json();

    // Lowercase two-digit hex per byte, matching the output of Python's bytes.hex.
    auto hex = [](const std::string& s) {
        std::string h;
        char buf[3];
        for (unsigned char c : s) {
            std::snprintf(buf, sizeof buf, "%02x", c);
            h += buf;
        }
        return h;
    };
    std::ifstream in(out_path);
    std::string line;
    std::getline(in, line);
    // Only the invalid last byte of the title is replaced; the quote, backslash, tab and 0x01 come
    // back as the same bytes.
    EXPECT_EQ(line, hex(std::string("T\"\\\t\x01\xEF\xBF\xBD", 8)));
    for (const std::string& t : texts) {
        std::getline(in, line);
        // Each text must read back as utf8_sanitize gives it, so the export's repair must match
        // that function byte for byte; Heading2 gives importance 0.9.
        EXPECT_EQ(line, hex(utf8_sanitize(t)) + " 0.9");
    }
    std::getline(in, line);
    EXPECT_EQ(line, hex("x") + " 0");
    std::getline(in, line);
    // The caption-like paragraph has empty text, so its hex is empty and the line begins with the
    // space.
    EXPECT_EQ(line, " 0.5");
    for (const auto& p : {json_path, out_path, script_path}) std::filesystem::remove(p);
}

// Paragraph ids restart in each section, so a paragraph is named by its section id together with
// its paragraph id.
class QueryTest : public testing::Test {
protected:
    // Section 1: heading "Intro", body "xabcx", list "Item ABC"; section 2: heading2 "Book",
    // body with one Hangul syllable and no other text, caption without runs.
    void SetUp() override {
        add(doc, StructureType::Heading1, "Intro");
        add(doc, StructureType::Body, "xabcx");
        add(doc, StructureType::ListItem, "Item ABC");
        doc.add_section();
        add(doc, StructureType::Heading2, "Book");
        add(doc, StructureType::Body, "\xEA\xB0\x80");
        add(doc, StructureType::Caption, "");
    }
    Document doc;
};

TEST_F(QueryTest, ListsAndFilters) {
    DocumentQuery q(doc);
    const auto all = q.all();
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[3].section_id, 2u);
    EXPECT_EQ(all[3].paragraph_id, 1u);
    EXPECT_EQ(all[3].type, StructureType::Heading2);
    EXPECT_EQ(all[3].outline_level, 2);
    EXPECT_EQ(all[3].text, "Book");
    EXPECT_EQ(all[3].semantic_tag, "heading");
    EXPECT_EQ(all[3].importance, 0.9f);

    // The two body paragraphs each have id 2, one in each section.
    EXPECT_EQ(ids(q.by_type(StructureType::Body)), (std::vector<uint32_t>{2, 2}));
    EXPECT_EQ(q.headings().size(), 2u);
    EXPECT_EQ(ids(q.by_section(1)), (std::vector<uint32_t>{1, 2, 3}));
    // An unknown section id gives an empty list rather than an error.
    EXPECT_TRUE(q.by_section(7).empty());

    // Ranges are zero-based, half-open positions in document order with the end clamped: [1,3)
    // holds 2 paragraphs and [4,1000) holds the last 2. An empty or reversed range, or one
    // starting at the count (6), gives nothing.
    EXPECT_EQ(q.range(1, 3).size(), 2u);
    EXPECT_EQ(q.range(4, 1000).size(), 2u);
    EXPECT_TRUE(q.range(5, 3).empty());
    EXPECT_TRUE(q.range(6, 9).empty());
    EXPECT_TRUE(q.range(2, 2).empty());
}

TEST_F(QueryTest, BySectionTakesOnlyTheFirstSectionWithTheId) {
    doc.section_at(1).id = 1;
    // With both sections holding id 1, only the first section's 3 paragraphs come back, not all 6.
    EXPECT_EQ(DocumentQuery(doc).by_section(1).size(), 3u);
}

TEST_F(QueryTest, SearchFoldsOnlyAsciiLetters) {
    DocumentQuery q(doc);
    const auto hits = q.search("ABC");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].text, "xabcx");
    EXPECT_EQ(hits[1].text, "Item ABC");  // reported as stored
    // An empty query matches every paragraph, including the caption with no text.
    EXPECT_EQ(q.search("").size(), 6u);
    // Non-ASCII bytes are matched exactly, with no folding.
    EXPECT_EQ(q.search("\xEA\xB0\x80").size(), 1u);
    EXPECT_TRUE(q.search("nothing").empty());

    Document latin;
    add(latin, StructureType::Body, "caf\xC3\xA9");
    EXPECT_TRUE(DocumentQuery(latin).search("CAF\xC3\x89").empty());  // É and é differ beyond ASCII
    EXPECT_EQ(DocumentQuery(latin).search("CAF\xC3\xA9").size(), 1u);
}

TEST_F(QueryTest, ContextWindowAcrossSections) {
    DocumentQuery q(doc);
    struct Case {
        // Neighbours are taken in document order across section boundaries, so the after list of
        // the first paragraph reaches into section 2.
        uint32_t section, paragraph, radius;
        std::vector<std::string> before, after;
        std::string target;
    } cases[] = {
        {1, 1, 3, {}, {"xabcx", "Item ABC", "Book"}, "Intro"},
        {1, 2, 3, {"Intro"}, {"Item ABC", "Book", "\xEA\xB0\x80"}, "xabcx"},
        {2, 2, 1, {"Book"}, {""}, "\xEA\xB0\x80"},
        {2, 3, 0, {}, {}, ""},
        {2, 1, 0xFFFFFFFF, {"Intro", "xabcx", "Item ABC"}, {"\xEA\xB0\x80", ""}, "Book"},
    };
    auto texts = [](const std::vector<ParagraphInfo>& list) {
        std::vector<std::string> out;
        for (const auto& p : list) out.push_back(p.text);
        return out;
    };
    for (const Case& c : cases) {
        const ParagraphContext ctx = q.context(c.section, c.paragraph, c.radius);
        EXPECT_EQ(ctx.target.text, c.target);
        EXPECT_EQ(ctx.target.paragraph_id, c.paragraph);
        EXPECT_EQ(texts(ctx.before), c.before) << c.section << "/" << c.paragraph;
        EXPECT_EQ(texts(ctx.after), c.after) << c.section << "/" << c.paragraph;
    }
    const ParagraphContext missing = q.context(1, 99, 3);
    // A paragraph that does not exist gives a zeroed target and empty neighbour lists instead of
    // throwing.
    EXPECT_EQ(missing.target.paragraph_id, 0u);
    EXPECT_EQ(missing.target.section_id, 0u);
    EXPECT_TRUE(missing.before.empty());
    EXPECT_TRUE(missing.after.empty());
}

TEST_F(QueryTest, StatsCountBytesRunsAndHeadings) {
    const StructureStats st = DocumentQuery(doc).stats();
    EXPECT_EQ(st.sections, 2u);
    EXPECT_EQ(st.paragraphs, 6u);
    // The caption has no run, so 6 paragraphs hold only 5 runs.
    EXPECT_EQ(st.runs, 5u);
    // Characters are counted as bytes, not code points: the last 3 comes from the three-byte text
    // of the second body paragraph.
    EXPECT_EQ(st.characters, 5u + 5u + 8u + 4u + 3u);
    EXPECT_EQ(st.headings, 2u);
    // body counts every paragraph that is not a heading, so the list item and the caption are
    // included: 6 minus 2.
    EXPECT_EQ(st.body, 4u);
}

TEST_F(QueryTest, TreeHasSectionsAndNamedParagraphs) {
    doc.metadata().title = "Doc";
    const StructureNode root = DocumentQuery(doc).tree();
    EXPECT_EQ(root.type, "document");
    EXPECT_EQ(root.id, 0u);
    // The root is typed "document", has id 0 and carries the title as its text; section nodes
    // carry their section id.
    EXPECT_EQ(root.text, "Doc");
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(root.children[1].type, "section");
    EXPECT_EQ(root.children[1].id, 2u);
    ASSERT_EQ(root.children[1].children.size(), 3u);
    // Paragraph nodes are typed with the same names as structure_type_name, for example heading2,
    // caption and list_item.
    EXPECT_EQ(root.children[1].children[0].type, "heading2");
    EXPECT_EQ(root.children[1].children[2].type, "caption");
    EXPECT_EQ(root.children[0].children[2].type, "list_item");
    EXPECT_EQ(root.children[0].children[1].text, "xabcx");
}

TEST(StructureTypeName, NamesEveryKind) {
    const std::pair<int, const char*> names[] = {
        {0, "document"},    {1, "section"},   {10, "heading1"}, {11, "heading2"},   {12, "heading3"},
        {13, "heading4"},   {14, "heading5"}, {15, "heading6"}, {20, "body"},       {30, "list_item"},
        {40, "table_cell"}, {50, "caption"},  {60, "footnote"}, {70, "code_block"}, {25, "unknown"},
        {2, "unknown"},     {255, "unknown"},
    };
    for (const auto& [value, name] : names) {
        // Values outside the known kinds, such as 2, 25 and 255, all give "unknown".
        EXPECT_EQ(structure_type_name(static_cast<StructureType>(value)), name) << value;
    }
}

}  // namespace
}  // namespace tivra
