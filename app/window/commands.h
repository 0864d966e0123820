// The main window's command dispatch: every menu item reaches it as its id. Ids whose
// feature does not exist in this program yet, and unknown ids, do nothing.
#pragma once

#include "app/document_files.h"
#include "app/shell.h"

namespace tivra {

void on_command(Shell& shell, DocumentFiles& files, int id);

}  // namespace tivra
