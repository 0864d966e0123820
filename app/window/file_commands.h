// The document file commands of the main window: Save, Save As, Open, New and closing,
// with their dialogs and messages. UI thread only; they act on the globals.
//
// No path loses unsaved edits without a question: New, Open, Exit and closing the window
// ask whether to save a modified document first, and go on only when the answer is No or
// when the chosen save succeeded. A failed save keeps the document, its path and its
// modified flag.
#pragma once

#include "app/document_files.h"
#include "app/shell.h"

namespace tivra {

// Save (save_as false: to the current file, asking for a path only when there is none)
// or Save As (always asks). Returns true when the document was written. Save writes over the
// window's own file (the one it opened or last saved, or one with the same bytes) without a word;
// over another file under the name, or its file changed by another program, only when the user
// says Yes to replacing it.
bool save_document_file(Shell& shell, DocumentFiles& files, bool save_as);

// Asks for a file and loads it as the open document.
void open_document_file(Shell& shell, DocumentFiles& files);

// When the document is modified: asks "Document has unsaved changes. Save before
// closing?" with Yes, No and Cancel. Returns whether the caller may discard the
// document: true on No, on Yes with a successful save, and when nothing is modified.
bool confirm_discard_changes(Shell& shell, DocumentFiles& files);

// File > New and Ctrl+N: a fresh session after the question above.
void new_document_command(Shell& shell, DocumentFiles& files);

// File > Exit: closes the window after the question above.
void exit_command(Shell& shell, DocumentFiles& files);

// The window is going away: ends the workers' pending local-service requests and saves
// the edit log beside the program (a failure is ignored: without a "logs" folder nothing
// is written).
void on_window_destroyed();

}  // namespace tivra
