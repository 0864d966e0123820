#include "document/layout.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>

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

// The ASCII members of both sets as flags, so that Latin text (where the back-search for a
// break visits every code point of a line) needs no table search.
constexpr uint8_t kNoStartFlag = 1;
constexpr uint8_t kNoEndFlag = 2;
constexpr auto kAsciiFlags = [] {
    std::array<uint8_t, 128> flags{};
    for (char32_t cp : kNoLineStart) {
        if (cp < 128) flags[cp] |= kNoStartFlag;
    }
    for (char32_t cp : kNoLineEnd) {
        if (cp < 128) flags[cp] |= kNoEndFlag;
    }
    return flags;
}();

// Whether a line may break between two ASCII characters, as one lookup: the back-search for a
// break in Latin text visits every code point of a line.
constexpr auto kAsciiBreak = [] {
    std::array<std::array<bool, 128>, 128> table{};
    for (char32_t a = 0; a < 128; ++a) {
        for (char32_t b = 0; b < 128; ++b) {
            if ((kAsciiFlags[b] & kNoStartFlag) || (kAsciiFlags[a] & kNoEndFlag)) continue;
            table[a][b] =
                a == U' ' || a == U'\t' || ((a == U'.' || a == U',' || a == U';' || a == U':') && b != U' ');
        }
    }
    return table;
}();

// No code point below U+1100 is wide.
bool wide(char32_t cp) {
    return cp >= 0x1100 && is_wide_char(cp);
}

}  // namespace

bool is_no_line_start(char32_t cp) {
    return cp < 128 ? (kAsciiFlags[cp] & kNoStartFlag) != 0 : contains(kNoLineStart, cp);
}
bool is_no_line_end(char32_t cp) {
    return cp < 128 ? (kAsciiFlags[cp] & kNoEndFlag) != 0 : contains(kNoLineEnd, cp);
}

bool can_break_between(char32_t a, char32_t b) {
    if (a < 128 && b < 128) return kAsciiBreak[a][b];
    if (is_no_line_start(b) || is_no_line_end(a)) return false;
    if (a == U' ' || a == U'\t' || wide(a)) return true;
    if (wide(b)) return true;
    return (a == U'.' || a == U',' || a == U';' || a == U':') && b != U' ';
}

namespace {

// Decodes a text on demand and keeps only the code points from a given index on, so that the
// breaker's working memory is one line, not the whole paragraph. ASCII bytes decode to
// themselves; everything else goes through the shared lenient decoder, whose start offsets
// keep every range inside the text even for malformed input.
class CodePointWindow {
public:
    explicit CodePointWindow(const std::string& text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    // Decodes up to code point `i`; false when the text ends before it.
    bool has(size_t i) { return i < first_ + cps_.size() || fill(i); }
    // Code point i, which has() must have confirmed.
    char32_t cp(size_t i) const { return cps_[i - first_]; }
    // Byte offset at which code point i starts; the text size for the index past the end.
    size_t offset(size_t i) { return has(i) ? offsets_[i - first_] : static_cast<size_t>(end_ - begin_); }
    // Code points before `i` are no longer needed.
    void drop_before(size_t i) {
        const size_t n = std::min(i - first_, cps_.size());
        if (n < 16384 || n < cps_.size() / 2) return;  // amortised: move the rest rarely
        cps_.erase(cps_.begin(), cps_.begin() + static_cast<std::ptrdiff_t>(n));
        offsets_.erase(offsets_.begin(), offsets_.begin() + static_cast<std::ptrdiff_t>(n));
        first_ += n;
    }

private:
    // Decodes a batch of code points at once (at least up to i), so the per-code-point test in
    // has() stays a single comparison.
    bool fill(size_t i) {
        constexpr size_t kBatch = 1024;
        const size_t have = cps_.size();
        const size_t room = i + kBatch - (first_ + have);
        cps_.resize(have + room);
        offsets_.resize(have + room);
        char32_t* cp = cps_.data() + have;
        size_t* at = offsets_.data() + have;
        size_t k = 0;
        for (; k < room && p_ < end_; ++k) {
            // Eight ASCII bytes at a time: they decode to themselves.
            if (room - k >= 8 && end_ - p_ >= 8) {
                uint64_t word;
                std::memcpy(&word, p_, 8);
                if ((word & 0x8080808080808080ull) == 0) {
                    const size_t base = static_cast<size_t>(p_ - begin_);
                    for (size_t b = 0; b < 8; ++b) {
                        cp[k + b] = static_cast<unsigned char>(p_[b]);
                        at[k + b] = base + b;
                    }
                    p_ += 8;
                    k += 7;
                    continue;
                }
            }
            at[k] = static_cast<size_t>(p_ - begin_);
            const auto byte = static_cast<unsigned char>(*p_);
            if (byte < 0x80) {
                cp[k] = byte;
                ++p_;
            } else {
                cp[k] = utf8_decode_next(p_, end_);
            }
        }
        cps_.resize(have + k);
        offsets_.resize(have + k);
        return i < first_ + cps_.size();
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    size_t first_ = 0;  // index of cps_[0]
    std::vector<char32_t> cps_;
    std::vector<size_t> offsets_;
};

}  // namespace

LineRanges break_lines_by_width(const std::string& text, const std::vector<int>& widths, int max_width) {
    LineRanges lines;
    if (text.empty()) {
        lines.emplace_back(0, 0);
        return lines;
    }
    CodePointWindow cps(text);
    auto width_of = [&](size_t i) -> int64_t { return i < widths.size() ? widths[i] : kDefaultWidth; };

    size_t line_start = 0;
    int64_t line_width = 0;  // 64-bit: a sum of ints cannot overflow here
    for (size_t i = 0; cps.has(i); ++i) {
        if (cps.cp(i) == U'\n') {
            lines.emplace_back(cps.offset(line_start), cps.offset(i));
            line_start = i + 1;
            line_width = 0;
            cps.drop_before(line_start);
            continue;
        }
        line_width += width_of(i);
        if (line_width <= max_width) continue;
        if (i <= line_start) continue;  // a lone code point wider than the line stays on it

        size_t break_at = i;
        for (size_t j = i; j > line_start + 1; --j) {
            const char32_t a = cps.cp(j - 1);
            const char32_t b = cps.cp(j);
            if (a < 128 && b < 128 ? kAsciiBreak[a][b] : can_break_between(a, b)) {
                break_at = j;
                break;
            }
        }
        lines.emplace_back(cps.offset(line_start), cps.offset(break_at));
        line_start = break_at;
        while (cps.has(line_start) && cps.cp(line_start) == U' ') ++line_start;
        line_width = 0;
        for (size_t k = line_start; k <= i; ++k) line_width += width_of(k);
        // Skipped spaces may reach past i; the loop still visits them (their widths count
        // towards the next line), so the window keeps every code point from i + 1 on.
        cps.drop_before(std::min(line_start, i + 1));
    }
    lines.emplace_back(cps.offset(line_start), text.size());
    return lines;
}

LineRanges LayoutConfig::break_lines(const std::string& text, float width) const {
    LineRanges lines;
    if (text.empty()) {
        lines.emplace_back(0, 0);
        return lines;
    }
    // The product is taken in float, as the layout's lengths are: in double, 2.8 mm at 2.5
    // characters a millimetre gives 6.9999... and loses a character. It is clamped before
    // conversion: a non-finite or huge product has no integer.
    const float budget = width * chars_per_unit;
    size_t max_chars = 1;
    if (std::isfinite(budget) && budget >= 1.0f) {
        max_chars = budget >= static_cast<float>(INT_MAX) ? static_cast<size_t>(INT_MAX)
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
