// Line breaking by width with the East Asian break rules, and a simple A4 page layout that
// flows a document onto pages of fixed-height lines by a character budget.
//
// Line ranges are byte offsets [start, end) into the paragraph's UTF-8 text, in order, never
// overlapping and always inside the text. A "\n" that ends a line belongs to neither line;
// spaces skipped at the start of a line belong to no line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "document/model.h"

namespace tivra {

using LineRanges = std::vector<std::pair<size_t, size_t>>;

// Closing punctuation and brackets that never start a line.
bool is_no_line_start(char32_t cp);
// Opening brackets and quotes that never end a line.
bool is_no_line_end(char32_t cp);
// Whether a line may break between a and b (a before b): Latin words break only at spaces and
// after . , ; : followed by a non-space; wide characters break anywhere the two sets allow.
bool can_break_between(char32_t a, char32_t b);

// Breaks `text` into lines no wider than `max_width`. `widths` holds one width per code point
// as utf8_to_codepoints decodes the text (any unit, the same as max_width); a missing entry
// counts 8. A code point wider than a whole line stays on its line. When no break opportunity
// exists the line ends before the code point that overflowed. Always at least one range; a
// text ending in "\n" ends with an empty line.
LineRanges break_lines_by_width(const std::string& text, const std::vector<int>& widths, int max_width);

struct LayoutLine {
    uint32_t paragraph_id = 0;
    size_t start = 0;
    size_t end = 0;
    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    float baseline = 0.0f;  // y + 0.8 * height
};

struct LayoutPage {
    uint32_t number = 0;  // from 1
    float width = 0.0f;
    float height = 0.0f;
    std::vector<LayoutLine> lines;
};

// Page geometry in millimetres; the defaults are A4 portrait.
struct LayoutConfig {
    float page_width = 210.0f;
    float page_height = 297.0f;
    float margin_top = 25.0f;
    float margin_bottom = 25.0f;
    float margin_left = 20.0f;
    float margin_right = 20.0f;
    float line_height = 5.0f;
    float chars_per_unit = 2.5f;  // characters per millimetre of line width
    uint32_t aux1 = 0;            // unused
    uint32_t aux2 = 16;           // unused

    float content_width() const { return page_width - margin_left - margin_right; }
    float content_height() const { return page_height - margin_top - margin_bottom; }

    // Lines of at most width * chars_per_unit code points (at least 1), broken after the last
    // space when there is one. A line that reaches the budget exactly is followed by another
    // range, which is empty at the end of the text.
    LineRanges break_lines(const std::string& text, float width) const;
    // The paragraph's lines at the content width, from y down by line_height each.
    std::vector<LayoutLine> layout_paragraph(const Paragraph& paragraph, float y) const;
    // Every paragraph's lines on pages; an empty document gives no pages.
    std::vector<LayoutPage> layout_pages(const Document& doc) const;
};

}  // namespace tivra
