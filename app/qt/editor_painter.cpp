#include "app/qt/editor_painter.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "app/globals.h"
#include "app/window_text.h"
#include "core/text.h"
#include "document/layout.h"
#include "document/query.h"

namespace tivra {
namespace {

const QColor kBackground(255, 255, 255);
const QColor kHeadingText(30, 30, 120);
const QColor kHitBar(255, 255, 180);
const QColor kSeparator(180, 180, 180);
const QColor kStatusBackground(240, 240, 240);
const QColor kStatusText(80, 80, 80);

// Fills the rectangle whose corners are (left, top) and (right, bottom), right and
// bottom excluded.
void fill(QPainter& painter, int left, int top, int right, int bottom, const QColor& color) {
    if (right > left && bottom > top) painter.fillRect(QRect(left, top, right - left, bottom - top), color);
}

// The lines of `text` that can be seen: at least `wanted` of them, or all. The breaker
// decides each line from the text before it, so breaking a prefix gives the whole
// text's lines except the prefix's last one; the prefix grows until it holds enough.
std::vector<std::pair<size_t, size_t>> visible_lines(const std::string& text, GlyphWidths& widths,
                                                     int wrap_width, size_t wanted) {
    std::vector<int> advances;
    const char* begin = text.data();
    const char* end = begin + text.size();
    const char* p = begin;
    size_t limit = 2048;
    while (true) {
        while (p < end && advances.size() < limit) {
            const char32_t cp = utf8_decode_next(p, end);
            advances.push_back(cp == U'\n' ? 0 : widths.width(static_cast<char16_t>(cp & 0xFFFF)));
        }
        if (p >= end) return break_lines_by_width(text, advances, wrap_width);
        auto lines = break_lines_by_width(std::string(begin, p), advances, wrap_width);
        lines.pop_back();
        if (lines.size() >= wanted) return lines;
        limit *= 2;
    }
}

// The caret's byte offset in the paragraph's plain text: the runs before its run, then its
// offset in that run, clamped to the text.
size_t caret_text_offset(const Paragraph& para, const Position& caret) {
    size_t offset = 0;
    for (size_t r = 0; r < para.runs.size() && r < caret.run_index; ++r) offset += para.runs[r].text.size();
    if (caret.run_index < para.runs.size())
        offset += std::min<size_t>(caret.offset, para.runs[caret.run_index].text.size());
    return offset;
}

}  // namespace

QFont EditorPainter::base_font() {
    QFont font(QString::fromStdString(g_font_face));
    font.setPixelSize(std::max(1, g_font_px));
    font.setWeight(g_font_bold ? QFont::Bold : QFont::Normal);
    font.setItalic(g_font_italic);
    return font;
}

QFont EditorPainter::heading_font(int size_px) {
    QFont font(QString::fromStdString(g_font_face));
    font.setPixelSize(std::max(1, size_px));
    font.setWeight(QFont::Bold);
    font.setItalic(g_font_italic);
    return font;
}

GlyphWidths& EditorPainter::widths_for(const QFont& font) {
    std::unique_ptr<GlyphWidths>& slot = cache_[font.key()];
    if (!slot) slot = std::make_unique<GlyphWidths>(font);
    return *slot;
}

void EditorPainter::paint(QPainter& painter, const QRect& client, const QString& preedit) {
    const int w = client.width();
    const int h = client.height();
    const int bottom = g_panel_visible ? h - 225 : h - 25;
    painter.setRenderHint(QPainter::Antialiasing, false);
    fill(painter, 0, 0, w, bottom, kBackground);
    // Between the drawing area and the status bar while the panel is shown.
    if (g_panel_visible) fill(painter, 0, std::max(bottom, 0), w, h - 25, QColor(Qt::white));

    const QFont base = base_font();
    const int px = std::max(1, g_font_px);
    const int wrap_width = w - 40;
    const Position caret = g_cursor.caret();
    caret_rect_ = QRect();
    int y = 10;
    bool full = false;
    for (size_t s = 0; s < g_document.section_count() && !full; ++s) {
        const Section& section = g_document.section_at(s);
        for (const Paragraph& para : section.paragraphs) {
            if (y > bottom) {
                full = true;
                break;
            }
            std::string text = para.plain_text();
            if (text.empty()) text.push_back(' ');
            const bool hit = std::find(g_find_hits.begin(), g_find_hits.end(),
                                       std::make_pair(section.id, para.id)) != g_find_hits.end();
            QFont font = base;
            int line_height = px + 6;
            const bool heading = para.outline_level > 0;
            if (heading) {
                // The stored level may be anything a file holds; draw it as level 1 to 6.
                const int level = std::min<int>(para.outline_level, 6);
                const int size = std::max(1, px + 8 - 2 * level);
                font = heading_font(size);
                line_height = size + 12;
            }
            painter.setFont(font);
            const QFontMetrics metrics(font);
            const size_t wanted = static_cast<size_t>((bottom - y) / line_height) + 1;
            const auto lines = visible_lines(text, widths_for(font), wrap_width, wanted);
            painter.setPen(heading ? kHeadingText : QColor(Qt::black));
            const bool has_caret = caret.section_id == section.id && caret.paragraph_id == para.id;
            const size_t caret_at = has_caret ? caret_text_offset(para, caret) : 0;
            std::pair<size_t, size_t> caret_line{0, 0};
            int caret_line_top = y;
            for (const auto& [start, end] : lines) {
                if (y > bottom) break;
                if (hit) fill(painter, 18, y - 1, w - 18, y + line_height, kHitBar);
                painter.drawText(20, y + metrics.ascent(),
                                 QString::fromUtf8(text.data() + start, static_cast<qsizetype>(end - start)));
                // The caret stands on the last drawn line that starts at or before it.
                if (has_caret && start <= caret_at) {
                    caret_line = {start, end};
                    caret_line_top = y;
                }
                y += line_height;
            }
            if (has_caret) {
                // At the measured width of the text before it on its line, so that it stands
                // right after the last character typed whatever the script.
                const size_t stop = std::clamp(caret_at, caret_line.first, caret_line.second);
                const QString before = QString::fromUtf8(text.data() + caret_line.first,
                                                         static_cast<qsizetype>(stop - caret_line.first));
                const int x = std::min(20 + metrics.horizontalAdvance(before), w + 2);
                const int top = caret_line_top + line_height - px - 4;
                if (!preedit.isEmpty()) {
                    // Over the text after the caret, as a composition window would stand.
                    QFont underlined = font;
                    underlined.setUnderline(true);
                    const QRect box(x, caret_line_top, metrics.horizontalAdvance(preedit) + 2, line_height);
                    fill(painter, box.left(), box.top(), box.right() + 1, box.bottom() + 1, kBackground);
                    painter.setFont(underlined);
                    painter.drawText(x + 1, caret_line_top + metrics.ascent(), preedit);
                    painter.setFont(font);
                }
                painter.fillRect(QRect(x - 1, top, 2, px + 2), Qt::black);
                caret_rect_ = QRect(x - 1, top, 2, px + 2);
            }
        }
    }

    if (g_panel_visible) fill(painter, 0, h - 225, w, h - 224, kSeparator);

    fill(painter, 0, h - 25, w, h, kStatusBackground);
    const StructureStats stats = DocumentQuery(g_document).stats();
    const std::string status = status_text(stats.paragraphs, stats.characters, g_font_face, g_font_px,
                                           g_edit_history.can_undo(), g_panel_visible);
    QFont status_font(QStringLiteral("Segoe UI"));
    status_font.setPixelSize(12);
    status_font.setWeight(QFont::Normal);
    painter.setFont(status_font);
    painter.setPen(kStatusText);
    painter.drawText(5, h - 20 + QFontMetrics(status_font).ascent(), QString::fromStdString(status));
}

}  // namespace tivra
