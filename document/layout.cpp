#include "document/layout.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/text.h"

namespace tivra {

namespace {

constexpr char32_t kNoLineStart[] = {
    0x0029, 0x005D, 0x007D, 0x002C, 0x002E, 0x003B, 0x003A, 0x0021, 0x003F, 0x3001, 0x3002, 0x300D, 0x300F,
    0x3011, 0x3015, 0xFF09, 0xFF3D, 0xFF0C, 0xFF0E, 0xFF01, 0xFF1F, 0xFF1A, 0xFF1B, 0x2019, 0x201D, 0x30FC,
};

constexpr char32_t kNoLineEnd[] = {
    0x0028, 0x005B, 0x007B, 0x300C, 0x300E, 0x3010, 0x3014, 0xFF08, 0xFF3B, 0x2018, 0x201C,
};

template <size_t N>
bool contains(const char32_t (&table)[N], char32_t cp) {
    return std::find(std::begin(table), std::end(table), cp) != std::end(table);
}

constexpr int kDefaultWidth = 8;

}  // namespace

bool is_no_line_start(char32_t cp) { return contains(kNoLineStart, cp); }
bool is_no_line_end(char32_t cp) { return contains(kNoLineEnd, cp); }

bool can_break_between(char32_t a, char32_t b) {
    if (is_no_line_start(b) || is_no_line_end(a)) return false;
    if (a == U' ' || a == U'\t' || is_wide_char(a)) return true;
    if (is_wide_char(b)) return true;
    return (a == U'.' || a == U',' || a == U';' || a == U':') && b != U' ';
}

LineRanges break_lines_by_width(const std::string& text, const std::vector<int>& widths, int max_width) {
    LineRanges lines;
    if (text.empty()) {
        lines.emplace_back(0, 0);
        return lines;
    }
    // Code points and the byte offset at which the decoder started each (bo[n] = text size),
    // so that every range stays inside the text even for malformed input.
    std::vector<char32_t> cp;
    std::vector<size_t> bo;
    cp.reserve(text.size());
    bo.reserve(text.size() + 1);
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    for (const char* p = begin; p < end;) {
        bo.push_back(static_cast<size_t>(p - begin));
        cp.push_back(utf8_decode_next(p, end));
    }
    const size_t n = cp.size();
    bo.push_back(text.size());

    auto width_of = [&](size_t i) -> int64_t { return i < widths.size() ? widths[i] : kDefaultWidth; };

    size_t line_start = 0;
    int64_t line_width = 0;  // 64-bit: a sum of ints cannot overflow here
    for (size_t i = 0; i < n; ++i) {
        if (cp[i] == U'\n') {
            lines.emplace_back(bo[line_start], bo[i]);
            line_start = i + 1;
            line_width = 0;
            continue;
        }
        line_width += width_of(i);
        if (line_width <= max_width) continue;
        if (i <= line_start) continue;  // a lone code point wider than the line stays on it

        size_t break_at = i;
        for (size_t j = i; j > line_start + 1; --j) {
            if (can_break_between(cp[j - 1], cp[j])) {
                break_at = j;
                break;
            }
        }
        lines.emplace_back(bo[line_start], bo[break_at]);
        line_start = break_at;
        while (line_start < n && cp[line_start] == U' ') ++line_start;
        line_width = 0;
        for (size_t k = line_start; k <= i; ++k) line_width += width_of(k);
    }
    lines.emplace_back(bo[line_start], bo[n]);
    return lines;
}

LineRanges LayoutConfig::break_lines(const std::string& text, float width) const {
    LineRanges lines;
    if (text.empty()) {
        lines.emplace_back(0, 0);
        return lines;
    }
    // The budget is clamped before conversion: a non-finite or huge product has no integer.
    const double budget = static_cast<double>(width) * static_cast<double>(chars_per_unit);
    size_t max_chars = 1;
    if (std::isfinite(budget) && budget >= 1.0) {
        max_chars = budget >= static_cast<double>(INT_MAX) ? static_cast<size_t>(INT_MAX)
                                                            : static_cast<size_t>(budget);
    }

    const char* const begin = text.data();
    const char* const end = begin + text.size();
    size_t line_start = 0;
    size_t count = 0;
    const char* p = begin;
    while (p < end) {
        const size_t cp_start = static_cast<size_t>(p - begin);
        const char32_t c = utf8_decode_next(p, end);
        const size_t cp_end = static_cast<size_t>(p - begin);
        if (c == U'\n') {
            lines.emplace_back(line_start, cp_start);
            line_start = cp_end;
            count = 0;
            continue;
        }
        if (++count < max_chars) continue;
        size_t brk = cp_end;
        for (size_t k = cp_end - 1; k > line_start; --k) {
            if (text[k] == ' ') {
                brk = k + 1;
                break;
            }
        }
        lines.emplace_back(line_start, brk);
        line_start = brk;
        while (line_start < text.size() && text[line_start] == ' ') ++line_start;
        count = 0;
        p = begin + line_start;
    }
    lines.emplace_back(line_start, text.size());
    return lines;
}

std::vector<LayoutLine> LayoutConfig::layout_paragraph(const Paragraph& paragraph, float y) const {
    std::vector<LayoutLine> out;
    for (const auto& [start, stop] : break_lines(paragraph.plain_text(), content_width())) {
        out.push_back({paragraph.id, start, stop, margin_left, y, content_width(), line_height,
                       y + 0.8f * line_height});
        y += line_height;
    }
    return out;
}

std::vector<LayoutPage> LayoutConfig::layout_pages(const Document& doc) const {
    std::vector<LayoutPage> pages;
    LayoutPage page{1, page_width, page_height, {}};
    float y = margin_top;
    const float bottom = margin_top + content_height();
    for (size_t s = 0; s < doc.section_count(); ++s) {
        for (const Paragraph& paragraph : doc.section_at(s).paragraphs) {
            for (LayoutLine line : layout_paragraph(paragraph, y)) {
                // A line taller than the whole content area goes on a page of its own rather
                // than leaving an empty page before it.
                if (y + line.height > bottom && !page.lines.empty()) {
                    pages.push_back(std::move(page));
                    page = LayoutPage{static_cast<uint32_t>(pages.size() + 1), page_width, page_height, {}};
                    y = margin_top;
                }
                line.y = y;
                line.baseline = y + 0.8f * line.height;
                page.lines.push_back(line);
                y += line.height;
            }
        }
    }
    if (!page.lines.empty()) pages.push_back(std::move(page));
    return pages;
}

}  // namespace tivra
