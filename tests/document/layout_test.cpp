/*
 * Tests the line breaker and page layout. break_lines_by_width splits UTF-8 text into byte ranges
 * using per-code-point widths and line-break rules, which come from can_break_between,
 * is_no_line_start and is_no_line_end. LayoutConfig turns a width into a character budget and a
 * document into pages of positioned lines. A plain reference breaker over whole arrays is checked
 * against the real one on long random texts and long runs of spaces.
 */
#include "document/layout.h"

#include <gtest/gtest.h>

#include <random>

#include "core/text.h"

namespace tivra {
namespace {

using Ranges = LineRanges;

// One width per code point, not per byte, which is how break_lines_by_width reads its widths.
std::vector<int> widths_of(const std::string& text, int w) {
    return std::vector<int>(utf8_to_codepoints(text).size(), w);
}

TEST(BreakLinesByWidth, BreaksByTheRulesTable) {
    const std::string ga5 = "\xEA\xB0\x80\xEA\xB0\x81\xEA\xB0\x82\xEA\xB0\x83\xEA\xB0\x84";
    const std::string ganada_paren = "\xEA\xB0\x80\xEB\x82\x98\xEB\x8B\xA4)";
    const std::string gana_paren = "\xEA\xB0\x80\xEB\x82\x98)";
    // Every code point gets the same width, and lines are half-open byte ranges into the text.
    // With limit 35 a closing bracket would overflow; it may not start a line, so the break moves
    // back one code point. With limit 25 there is no earlier opportunity, and the bracket starts
    // the line anyway.
    struct Case {
        const char* name;
        std::string text;
        int width;  // per code point
        int max;
        Ranges lines;
    } cases[] = {
        {"hangul breaks anywhere", ga5, 10, 35, {{0, 9}, {9, 15}}},
        {"break at a space, space kept", "ab cd", 10, 45, {{0, 3}, {3, 5}}},
        {"no opportunity: before the overflow", "abcdef", 10, 25, {{0, 2}, {2, 4}, {4, 6}}},
        {"zero width limit, leading space dropped", "ab cd", 10, 0, {{0, 1}, {1, 2}, {3, 4}, {4, 5}}},
        {"line feed", "a\nb", 10, 100, {{0, 1}, {2, 3}}},
        {"trailing line feed", "a\n", 10, 100, {{0, 1}, {2, 2}}},
        {"only a line feed", "\n", 10, 100, {{0, 0}, {1, 1}}},
        {"empty", "", 10, 100, {{0, 0}}},
        {"closing bracket stays with its word", ganada_paren, 10, 35, {{0, 6}, {6, 10}}},
        {"fallback may start a line with a bracket", gana_paren, 10, 25, {{0, 6}, {6, 7}}},
        {"after a comma before a letter", "a,bc", 10, 25, {{0, 2}, {2, 4}}},
        {"not after a comma before a space", "x, yz", 10, 35, {{0, 3}, {3, 5}}},
        {"comma then space, space dropped", "a, b", 10, 25, {{0, 2}, {3, 4}}},
        {"never after an opening bracket", "ab (cd", 10, 45, {{0, 3}, {3, 6}}},
        {"zero widths never break", "abc", 0, 0, {{0, 3}}},
        {"skipped spaces count toward the next line", "ab  cd", 10, 25, {{0, 2}, {4, 5}, {5, 6}}},
        {"tab is a break opportunity and not skipped", "ab\tcd", 10, 35, {{0, 3}, {3, 5}}},
        {"one code point wider than the line", "WWa", 50, 40, {{0, 1}, {1, 2}, {2, 3}}},
    };
    // Worked: "abcdef" at 10 each with limit 25 fits two letters. "c" overflows and no letter pair
    // may break, so the line ends just before the overflow. In "ab  cd" the first space overflows,
    // the break falls before it and both spaces are skipped. The second space lies past the
    // overflow point, though, and is still added as the breaker walks on. So "c" (20) fits and "d"
    // (30) starts a new line.
    for (const Case& c : cases) {
        EXPECT_EQ(break_lines_by_width(c.text, widths_of(c.text, c.width), c.max), c.lines) << c.name;
    }
}

TEST(BreakLinesByWidth, MissingWidthsCountEight) {
    // A missing width counts 8, so with limit 16 two letters fit per line. In the second call, a
    // and b take 1 each and c takes 8, a total of 10. d and e at 8 each cannot share a line of 10.
    EXPECT_EQ(break_lines_by_width("abcde", {}, 16), (Ranges{{0, 2}, {2, 4}, {4, 5}}));
    EXPECT_EQ(break_lines_by_width("abcde", {1, 1}, 10), (Ranges{{0, 3}, {3, 4}, {4, 5}}));
}

TEST(BreakLinesByWidth, MixedWidthsFollowTheWideCharacterRules) {
    // "ab" then three Hangul syllables; Latin 10, wide 20, line 50.
    const std::string text = "ab\xEA\xB0\x80\xEA\xB0\x81\xEA\xB0\x82";
    std::vector<int> widths;
    // Latin letters weigh 10 and wide characters 20. a, b and the first syllable add up to 40
    // within 50; the second would reach 60, so the second line starts there.
    for (char32_t cp : utf8_to_codepoints(text)) widths.push_back(is_wide_char(cp) ? 20 : 10);
    EXPECT_EQ(break_lines_by_width(text, widths, 50), (Ranges{{0, 5}, {5, 11}}));
}

TEST(BreakLinesByWidth, MalformedInputKeepsRangesInsideTheText) {
    // Malformed bytes still give a single range covering the whole input when everything fits.
    EXPECT_EQ(break_lines_by_width("\xF8\x61", {}, 100), (Ranges{{0, 2}}));
    EXPECT_EQ(break_lines_by_width("\xE1\x84", {}, 100), (Ranges{{0, 2}}));
    const std::string messy = "\xF8\x61\xE1\x84\x41 \xC3\n\x80\xFF\xF0\x9F\x98 x\xE2";
    // For several limits, ranges must never go backward, overlap or reach past the end of the
    // text.
    for (int max : {0, 5, 8, 16, 1000}) {
        size_t prev_end = 0;
        for (const auto& [start, end] : break_lines_by_width(messy, {}, max)) {
            EXPECT_LE(prev_end, start);
            EXPECT_LE(start, end);
            EXPECT_LE(end, messy.size());
            prev_end = end;
        }
    }
}

TEST(BreakLinesByWidth, HugeWidthsDoNotOverflow) {
    const std::string text(10, 'a');
    // Each INT32_MAX code point exactly fills the line, so ten of them give 10 lines without the
    // running sum overflowing. At INT32_MAX / 4 each, four add up to INT32_MAX - 3 and fit, so ten
    // code points take 4 + 4 + 2, three lines.
    const std::vector<int> widths(10, INT32_MAX);
    EXPECT_EQ(break_lines_by_width(text, widths, INT32_MAX).size(), 10u);
    EXPECT_EQ(break_lines_by_width(text, std::vector<int>(10, INT32_MAX / 4), INT32_MAX).size(), 3u);
}

TEST(LineBreakRules, SetsAndPairs) {
    struct Case {
        char32_t a, b;
        bool can;
    } cases[] = {
        {0xAC00, U'a', true},    {U'a', 0xAC00, true},    {U'a', U'b', false}, {U' ', U'a', true},
        {U'.', U' ', false},     {U'.', U'a', true},      {U'(', U'a', false}, {U'a', U')', false},
        {0xAC00, 0x3002, false}, {0x300C, 0xAC00, false}, {U'\t', U'a', true}, {U':', U'1', true},
    };
    // U+AC00 next to a letter allows a break either way, two letters do not, and a space or tab
    // before a letter does. A period allows a break before a letter but not before a space. No
    // break may follow an opening bracket or precede a closing one.
    for (const Case& c : cases) {
        EXPECT_EQ(can_break_between(c.a, c.b), c.can) << std::hex << uint32_t(c.a) << " " << uint32_t(c.b);
    }
    // Closing punctuation may not start a line and opening brackets may not end one. The last
    // checks show that the bracket sets do not cross and that U+AC00 may start a line.
    for (char32_t cp : {U')', U']', U'}', U',', U'.', U';', U':', U'!', U'?', char32_t(0x3001),
                        char32_t(0x30FC), char32_t(0x2019), char32_t(0x201D), char32_t(0xFF1B)}) {
        EXPECT_TRUE(is_no_line_start(cp)) << std::hex << uint32_t(cp);
    }
    for (char32_t cp :
         {U'(', U'[', U'{', char32_t(0x300C), char32_t(0x2018), char32_t(0x201C), char32_t(0xFF3B)}) {
        EXPECT_TRUE(is_no_line_end(cp)) << std::hex << uint32_t(cp);
    }
    EXPECT_FALSE(is_no_line_start(U'('));
    EXPECT_FALSE(is_no_line_end(U')'));
    EXPECT_FALSE(is_no_line_start(0xAC00));
}

TEST(LayoutConfig, A4GeometryAndCharacterBudget) {
    // The default page is 210 by 297, and lines start at x 20 and are 170 wide; the content area
    // is 170 by 247.
    const LayoutConfig a4;
    EXPECT_EQ(a4.content_width(), 170.0f);
    EXPECT_EQ(a4.content_height(), 247.0f);

    struct Case {
        std::string text;
        float width;
        Ranges lines;
    } cases[] = {
        {"", 2.0f, {{0, 0}}},
        {"ab cdef", 2.0f, {{0, 3}, {3, 7}}},
        {"hello", 2.0f, {{0, 5}, {5, 5}}},  // a line that reaches the budget is followed by another
        {"hello\nworld", 2.0f, {{0, 5}, {5, 5}, {6, 11}, {11, 11}}},
        {"a\nb", 2.0f, {{0, 1}, {2, 3}}},
        {"a b", 0.0f, {{0, 1}, {2, 3}, {3, 3}}},  // budget at least one
        {"ab", -5.0f, {{0, 1}, {1, 2}, {2, 2}}},
        {"abc", std::numeric_limits<float>::quiet_NaN(), {{0, 1}, {1, 2}, {2, 3}, {3, 3}}},
        {"abc", std::numeric_limits<float>::infinity(), {{0, 1}, {1, 2}, {2, 3}, {3, 3}}},
        {"abc", 1e30f, {{0, 3}}},
        // the budget is a float product: 2.8 x 2.5 is 7 characters (6.99999... in double)
        {"abcdefghij", 2.8f, {{0, 7}, {7, 10}}},
        {"abcdefghijklmnop", 5.6f, {{0, 14}, {14, 16}}},
        // code points, not bytes, are counted; a break after the space
        {"\xEA\xB0\x80\xEA\xB0\x81 \xEA\xB0\x82\xEA\xB0\x83", 2.0f, {{0, 7}, {7, 13}}},
        {"\xF8 \xE1\x84", 2.0f, {{0, 4}}},
    };
    // break_lines counts code points, not widths. Width 2.0 gives a budget of 2.0 × 2.5 = 5, so
    // "ab cdef" breaks after the space at 3, and "hello", which fills its budget, is followed by
    // an empty line. A budget below one, from 0, a negative width, NaN or infinity, gives one code
    // point per line, while 1e30 fits the whole text.
    for (const Case& c : cases) EXPECT_EQ(a4.break_lines(c.text, c.width), c.lines) << c.text;
    // 170 × 2.5 = 425: 425 code points fill the budget and are followed by an empty line, while
    // 424 stay a single line.
    EXPECT_EQ(a4.break_lines(std::string(425, 'x'), 170.0f).front(), (std::pair<size_t, size_t>{0, 425}));
    EXPECT_EQ(a4.break_lines(std::string(424, 'x'), 170.0f), (Ranges{{0, 424}}));
}

TEST(LayoutConfig, PagesOf49Lines) {
    const LayoutConfig a4;
    Document doc;
    // 59 line feeds make 60 lines. At 5 per line, a content height of 247 holds 49 lines (245), so
    // the other 11 go on page 2.
    doc.add_paragraph(StructureType::Body, 0)->runs.push_back({0, std::string(59, '\n')});
    const auto pages = a4.layout_pages(doc);
    ASSERT_EQ(pages.size(), 2u);
    ASSERT_EQ(pages[0].lines.size(), 49u);
    ASSERT_EQ(pages[1].lines.size(), 11u);
    EXPECT_EQ(pages[0].number, 1u);
    EXPECT_EQ(pages[1].number, 2u);
    EXPECT_EQ(pages[1].width, 210.0f);
    EXPECT_EQ(pages[1].height, 297.0f);
    for (size_t i = 0; i < 49; ++i) {
        const LayoutLine& line = pages[0].lines[i];
        // Line i sits at y = 25 + 5 i, with its baseline 4 below its top; page 1's last line is at
        // 25 + 5 × 48 = 265.
        EXPECT_EQ(line.y, 25.0f + 5.0f * static_cast<float>(i));
        EXPECT_EQ(line.baseline, line.y + 4.0f);
        EXPECT_EQ(line.x, 20.0f);
        EXPECT_EQ(line.width, 170.0f);
        EXPECT_EQ(line.height, 5.0f);
        EXPECT_EQ(line.paragraph_id, 1u);
    }
    EXPECT_EQ(pages[1].lines[0].y, 25.0f);
    EXPECT_EQ(pages[1].lines[10].y, 75.0f);
    EXPECT_EQ(pages[1].lines[10].baseline, 79.0f);
    EXPECT_EQ(pages[1].lines[10].start, 59u);

    // A document with no paragraphs has no pages, but one empty paragraph still gets one empty
    // line.
    EXPECT_TRUE(a4.layout_pages(Document{}).empty());
    Document one_empty;
    one_empty.add_paragraph(StructureType::Body, 0);
    const auto single = a4.layout_pages(one_empty);
    ASSERT_EQ(single.size(), 1u);
    ASSERT_EQ(single[0].lines.size(), 1u);
    EXPECT_EQ(single[0].lines[0].start, 0u);
    EXPECT_EQ(single[0].lines[0].end, 0u);
}

TEST(LayoutConfig, ParagraphsFlowOnAcrossPagesAndTallLinesLeaveNoEmptyPage) {
    const LayoutConfig a4;
    Document doc;
    // 47 line feeds give 48 lines, so the second paragraph's first line takes the 49th slot at y
    // 265 and its other two lines go to page 2.
    doc.add_paragraph(StructureType::Body, 0)->runs.push_back({0, std::string(47, '\n')});  // 48 lines
    doc.add_paragraph(StructureType::Body, 0)->runs.push_back({0, "a\nb\nc"});
    const auto pages = a4.layout_pages(doc);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].lines.back().paragraph_id, 2u);
    EXPECT_EQ(pages[0].lines.back().y, 265.0f);
    EXPECT_EQ(pages[1].lines.size(), 2u);
    EXPECT_EQ(pages[1].lines[0].y, 25.0f);

    LayoutConfig tall;
    // A line taller than the content area still goes one per page, with no empty page before it.
    tall.line_height = 300.0f;  // taller than the content area
    Document two;
    two.add_paragraph(StructureType::Body, 0)->runs.push_back({0, "a\nb"});
    const auto tall_pages = tall.layout_pages(two);
    ASSERT_EQ(tall_pages.size(), 2u);
    EXPECT_EQ(tall_pages[0].lines.size(), 1u);
    EXPECT_EQ(tall_pages[1].lines.size(), 1u);
    EXPECT_EQ(tall_pages[1].number, 2u);
}

}  // namespace
}  // namespace tivra

namespace tivra {
namespace {

// The breaking rules written out plainly over whole arrays, to check the breaker (which keeps
// only a window of one line) on long texts.
LineRanges reference_break(const std::string& text, const std::vector<int>& widths, int max_width) {
    // Empty text gives one empty line, as the real breaker does.
    if (text.empty()) return {{0, 0}};
    std::vector<char32_t> cp;
    std::vector<size_t> bo;
    // bo holds each code point's byte offset, plus the text size pushed after the loop, so bo[n]
    // closes the last range.
    for (const char* p = text.data(); p < text.data() + text.size();) {
        bo.push_back(static_cast<size_t>(p - text.data()));
        cp.push_back(utf8_decode_next(p, text.data() + text.size()));
    }
    const size_t n = cp.size();
    bo.push_back(text.size());
    // Widths past the end of the vector count 8, and sums use 64 bits, so huge widths cannot
    // overflow.
    auto w = [&](size_t i) -> int64_t { return i < widths.size() ? widths[i] : 8; };
    LineRanges out;
    size_t start = 0;
    int64_t width = 0;
    for (size_t i = 0; i < n; ++i) {
        if (cp[i] == U'\n') {
            out.emplace_back(bo[start], bo[i]);
            start = i + 1;
            width = 0;
            continue;
        }
        width += w(i);
        // A line holding only its first code point is not broken, so a code point wider than the
        // line stands alone.
        if (width <= max_width || i <= start) continue;
        size_t at = i;
        // Looks back from the overflowing code point for a break opportunity. j stays above start
        // + 1 so at least one code point remains on the line; with none found, the break goes just
        // before the overflow.
        for (size_t j = i; j > start + 1; --j) {
            if (can_break_between(cp[j - 1], cp[j])) {
                at = j;
                break;
            }
        }
        out.emplace_back(bo[start], bo[at]);
        start = at;
        while (start < n && cp[start] == U' ') ++start;
        width = 0;
        for (size_t k = start; k <= i; ++k) width += w(k);
    }
    // The last range is always closed, so a trailing line feed yields an empty last line.
    out.emplace_back(bo[start], bo[n]);
    return out;
}

// Spaces skipped after a break may run past the code point that overflowed; the breaker still
// walks over them, so its window must keep them, however many there are (its window drops code
// points in steps of 16384).
TEST(BreakLinesByWidth, LongRunsOfSkippedSpacesAfterABreak) {
    // With limit 10 and widths of 8, "a" and "b" take a line each, and all 20000 spaces after the
    // break are skipped, so "c" starts at byte 20002.
    EXPECT_EQ(break_lines_by_width("ab" + std::string(20000, ' ') + "c", {}, 10),
              (Ranges{{0, 1}, {1, 2}, {20002, 20003}}));
    // The space counts sit around multiples of 16384, so the skipped run ends just before, on, or
    // just after a window step.
    for (size_t spaces : {16382u, 16383u, 16384u, 16385u, 16386u, 32767u, 32768u, 32769u, 50000u}) {
        for (const std::string& tail : {std::string("c"), std::string("cd efgh ij"), std::string()}) {
            const std::string text = "ab" + std::string(spaces, ' ') + tail;
            for (int max : {10, 20, 100}) {
                ASSERT_EQ(break_lines_by_width(text, {}, max), reference_break(text, {}, max))
                    << spaces << " spaces, tail \"" << tail << "\", max " << max;
            }
        }
    }
}

TEST(BreakLinesByWidth, LongMixedTextsMatchThePlainRules) {
    std::mt19937 rng(7);
    const char* const pieces[] = {
        "a",  "b",    " ",       ".", ",", "(", ")", "\xEA\xB0\x80", "\xE3\x80\x82", "\xF0\x9F\x98\x80",
        "\t", "\xFF", "\xE1\x84"};
    for (int round = 0; round < 6; ++round) {
        std::string text;
        // Long stretches without a line feed, so lines and the breaker's window grow large.
        while (text.size() < 120000) {
            const int k = std::uniform_int_distribution<int>(0, 999)(rng);
            // k == 0 adds a line feed one time in 1000; otherwise k % 13 picks a piece, some of
            // which are byte sequences that are not valid UTF-8.
            text += k == 0 ? "\n" : pieces[k % 13];
            if (round % 2 == 1 && k % 5 != 0) text += 'x';  // long runs without break opportunities
        }
        std::vector<int> widths;
        const size_t count = utf8_to_codepoints(text).size();
        for (size_t i = 0; i < count; ++i) {
            // Each code point gets a width from 0 to 20.
            widths.push_back(std::uniform_int_distribution<int>(0, 20)(rng));
        }
        if (round == 4) widths.resize(widths.size() / 2);  // the rest count 8
        // Limits run from 0, where every code point stands alone, to far above any line's total
        // width.
        for (int max : {0, 30, 800, 100000, 10000000}) {
            ASSERT_EQ(break_lines_by_width(text, widths, max), reference_break(text, widths, max))
                << "round " << round << " max " << max;
        }
    }
}

}  // namespace
}  // namespace tivra
