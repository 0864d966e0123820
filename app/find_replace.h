// Find & Replace on the open document: the search behind the Find & Replace window and F3,
// and the window's Replace. Acts on the globals of app/globals.h; UI thread only.
//
// A Find collects every paragraph whose text contains the find text (ASCII letters
// compared without case) into g_find_hits, in document order, and moves the caret to the
// next of them in turn; the painter draws a bar behind each hit. Replace changes the
// text of the current hit's runs directly, outside the edit history, so whenever it
// changes something it also empties the undo and redo stacks: their commands hold
// offsets that no longer fit the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/shell.h"

namespace tivra {

// The most UTF-16 units the window's fields hand over.
inline constexpr std::size_t kFindFieldUnits = 255;

// A field's text as the window reads it: at most kFindFieldUnits UTF-16 units, never
// ending in half a surrogate pair, converted to UTF-8 (a lone surrogate becomes U+FFFD).
std::string find_field_text(std::u16string_view field);

// Searches for g_find_text again and moves the caret to the start of the next hit,
// wrapping after the last; "Not found." when nothing matches. Nothing happens while
// g_find_text is empty. The caller repaints.
void find_next(Shell& shell);

// The window's Find Next: the field's text becomes g_find_text, then find_next and a
// repaint.
void find_window_find_next(Shell& shell, const std::string& find_text);

// The window's Replace: in the current hit's paragraph (the first hit when none is
// current), each run's first occurrence of `find_text` (exact bytes) becomes
// `replacement`. Then `find_text` becomes g_find_text and the search moves on. Does
// nothing while `find_text` is empty or no Find has produced hits. Both texts are UTF-8
// as find_field_text gives them.
void find_window_replace(Shell& shell, const std::string& find_text, const std::string& replacement);

}  // namespace tivra
