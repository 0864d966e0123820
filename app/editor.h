// What the editor's keys, characters, clipboard transfers and input-method notifications
// do to the open document. Every change goes through an edit command executed by the
// edit history; afterwards the document is marked modified, the caption is updated and
// the editor repainted. Acts on the globals of app/globals.h; UI thread only.
//
// An edit whose caret names no paragraph (no section, for Enter) changes nothing and is not
// run at all: nothing is stacked for undo and the document stays unmodified.
//
// Safety: before any edit the caret is brought onto an existing character boundary of
// its run (an offset past the run's end is lowered to it, an offset inside a multi-byte
// character moves to that character's start), so no edit reads outside a run or splits
// a character, whatever undo, redo or a loaded file left in the caret.
#pragma once

#include <string_view>

#include "app/shell.h"

namespace tivra {

// Typed or committed text, one code point at a time: carriage return starts a new
// paragraph, tab and printable characters are inserted, other control characters
// (and DEL) are ignored. Clears the search hits when anything was typed.
void editor_type_text(Shell& shell, std::string_view utf8);

// Deletes the whole character before the caret; nothing at the start of a run.
void editor_backspace(Shell& shell);

// Copy puts the caret paragraph's text on the clipboard; Cut also deletes the text of
// the paragraph's first run (after it reached the clipboard); Paste inserts the
// clipboard's text at the caret.
void editor_copy(Shell& shell);
void editor_cut(Shell& shell);
void editor_paste(Shell& shell);

// Puts the anchor at the document's start and the caret at the end of its last
// paragraph (run 0).
void editor_select_all(Shell& shell);

// Undo and redo of the last edit. The caret moves to where the undone edit began, or behind
// what the redone edit did, always into a paragraph that exists (while the document has one).
// Returns whether anything was undone or redone.
bool editor_undo(Shell& shell);
bool editor_redo(Shell& shell);

// Input-method composition: a composition starts when the first preedit text appears
// and ends when it disappears; the composed text itself arrives through
// editor_type_text.
void editor_composition_started();
void editor_composition_ended();
bool editor_composing();

// Sets the caption from the current path and the modified flag.
void update_window_title(Shell& shell);

}  // namespace tivra
