/*
 * Routes a menu command id to the prompt panel or else to the file, undo and clipboard actions.
 */
#include "app/commands.h"

#include "app/editor.h"
#include "app/file_commands.h"
#include "app/menu_model.h"
#include "app/prompt_panel.h"

namespace tivra {

void on_command(Shell& shell, DocumentFiles& files, int id) {
    // The prompt panel sees each id first; once it takes one, nothing below runs.
    if (on_prompt_menu_command(shell, id)) return;
    switch (id) {
        case kCmdNew:
            new_document_command(shell, files);
            break;
        case kCmdOpen:
            open_document_file(shell, files);
            break;
        case kCmdSave:
            // The flag is false for Save and true for Save As.
            save_document_file(shell, files, false);
            break;
        case kCmdSaveAs:
            save_document_file(shell, files, true);
            break;
        case kCmdExit:
            exit_command(shell, files);
            break;
        case kCmdUndo:
            editor_undo(shell);
            break;
        case kCmdRedo:
            editor_redo(shell);
            break;
        // The Edit menu's clipboard items do what their shortcuts do.
        case kCmdCopy:
            editor_copy(shell);
            break;
        case kCmdPaste:
            editor_paste(shell);
            break;
        case kCmdCut:
            editor_cut(shell);
            break;
        case kCmdSelectAll:
            editor_select_all(shell);
            break;
        // Ids that neither the prompt panel nor this switch knows do nothing.
        default:
            break;
    }
}

}  // namespace tivra
