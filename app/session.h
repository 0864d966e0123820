// Starting a fresh working state: the new, empty document with its default styles, the
// reset edit history and editor state. Runs when the window is created and for New.
#pragma once

#include "document/model.h"

namespace tivra {

// The document a session starts with: title "Untitled", language "ko-KR", character
// styles "Normal" and "Bold", paragraph style "Body", page style "A4", and one section
// holding one body paragraph with one empty run.
Document make_new_document();

// Replaces the open document by make_new_document(), puts the caret at its start,
// empties the undo and redo stacks, reloads the edit log and forgets the current file,
// the modified flag and the search hits. The caller retitles and repaints.
void init_session();

}  // namespace tivra
