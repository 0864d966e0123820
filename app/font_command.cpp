/*
 * Turns a font chooser result into the display-font globals and, when the document already has
 * character styles, into one appended Custom style.
 */
#include "app/font_command.h"

#include <algorithm>

#include "app/globals.h"
#include "core/text.h"

namespace tivra {

CharStyle custom_char_style(const FontChoice& font) {
    CharStyle style;
    style.name = "Custom";
    style.font_family = font.face.substr(0, utf8_floor_boundary(font.face, kCustomFamilyBytes));
    // 16 px gives 16 * 72 / 96 = 12 pt; a height of 0 or less counts as 1 px, which is 0.75 pt.
    style.size_pt = static_cast<float>(std::max(1, font.px)) * 72.0f / 96.0f;
    style.bold = font.bold;
    style.italic = font.italic;
    return style;
}

void choose_font(Shell& shell) {
    const std::optional<FontChoice> chosen =
        shell.dialogs().choose_font(FontChoice{g_font_face, g_font_px, g_font_bold, g_font_italic});
    if (!chosen) return;
    g_font_face = chosen->face;
    g_font_px = std::max(1, chosen->px);
    g_font_bold = chosen->bold;
    g_font_italic = chosen->italic;
    if (!g_document.char_styles().empty()) g_document.add_char_style(custom_char_style(*chosen));
    shell.repaint();
}

}  // namespace tivra
