// Format > Font: the font chooser sets the editor's display font (g_font_*) for the whole
// view, and records the choice in the document as one more "Custom" character style.
// UI thread only.
#pragma once

#include <cstddef>

#include "app/shell.h"
#include "document/model.h"

namespace tivra {

// The longest font family a "Custom" style stores, in UTF-8 bytes: with the name
// "Custom" it still fits a style record, so the document can always be saved.
inline constexpr std::size_t kCustomFamilyBytes = 234;

// The "Custom" character style for a chosen font: family cut to kCustomFamilyBytes on a
// character boundary, size in points at 96 pixels per inch from a height of at least one
// pixel, bold and italic as chosen; other fields at their defaults and no id yet.
CharStyle custom_char_style(const FontChoice& font);

// Shows the font chooser started from the current display font. On a choice: the
// display font changes, a document that has character styles gains a "Custom" style
// (without being marked modified), and the editor repaints. Cancel changes nothing.
void choose_font(Shell& shell);

}  // namespace tivra
