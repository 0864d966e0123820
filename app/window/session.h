// Starting a fresh working state: the command history and knowledge index read back, a
// new section of the prompt transcript, the new, empty document with its default styles,
// the reset edit history and editor state, and the AI providers read from "ai_config.ini"
// and completed from the local model server. Runs when the window is created and for New.
#pragma once

#include "document/model.h"

namespace tivra {

// The document a session starts with: title "Untitled", language "ko-KR", character
// styles "Normal" and "Bold", paragraph style "Body", page style "A4", and one section
// holding one body paragraph with one empty run.
Document make_new_document();

// In this order: reloads the command history; loads "logs/index.vrlx" when it is over
// 100 bytes and no indexing run is going on; appends the session header to the
// transcript (time from the clock port, "[Auto-loaded]" and "[AI]" lines); replaces the
// open document by make_new_document() with the caret at its start; empties the undo and
// redo stacks and reloads the edit log (saving this run's events first when the same log
// was read before); forgets the current file, the modified flag and the search hits;
// loads "ai_config.ini" beside the program; then probes the local model server (at most
// 1500 ms): with no providers it adds one for a listed model, with providers it adds the
// listed models not yet configured, chooses the active provider, and starts the server
// through the process port when it does not answer. The caller retitles and repaints.
void init_session();

}  // namespace tivra
