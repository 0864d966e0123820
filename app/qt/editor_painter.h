// Draws the editor's view of the open document: paragraphs wrapped by measured width,
// headings in larger bold type, search-hit bars, the caret, the panel separator and the
// status bar. There is no scrolling: the view shows the document from its first
// paragraph down to the bottom of the drawing area.
//
// Character advances are cached per font and UTF-16 unit, so a repaint after a keystroke
// measures only characters it has not seen before; a paragraph is measured and broken
// only as far as its lines can still be seen.
#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QRect>
#include <QString>
#include <memory>
#include <unordered_map>
#include <vector>

namespace tivra {

// Advances of single UTF-16 units in one font.
class GlyphWidths {
public:
    explicit GlyphWidths(const QFont& font) : metrics_(font), widths_(65536, -1) {}
    int width(char16_t unit) {
        int& w = widths_[unit];
        if (w < 0) w = metrics_.horizontalAdvance(QChar(unit));
        return w;
    }

private:
    QFontMetrics metrics_;
    std::vector<int> widths_;
};

class EditorPainter {
public:
    // Paints the whole editor into `painter` for a client area of `client` (origin 0,0).
    // A non-empty `preedit` (the syllable the input method is composing, not yet in the
    // document) is shown underlined in a box at the caret.
    void paint(QPainter& painter, const QRect& client, const QString& preedit = {});

    // The caret's rectangle as last painted (for the input method's candidate window).
    QRect caret_rect() const { return caret_rect_; }

    // The editor's fonts, from the font globals: the body font and a heading font.
    static QFont base_font();
    static QFont heading_font(int size_px);

private:
    GlyphWidths& widths_for(const QFont& font);

    std::unordered_map<QString, std::unique_ptr<GlyphWidths>> cache_;
    QRect caret_rect_;
};

}  // namespace tivra
