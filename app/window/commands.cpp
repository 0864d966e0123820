/*
 * Routes a menu command id to its handler. Prompt-panel menu commands are offered the id first,
 * and once one handles it nothing else runs. File commands pass the document store on to the file
 * command functions. Edit commands go to the prompt panel when it takes them and otherwise to the
 * editor. Search, font, report, help and image commands each open their own view. Any id without a
 * case falls to the default and is ignored.
 */
#include "app/window/commands.h"

#include "app/editor.h"
#include "app/font_command.h"
#include "app/menu_model.h"
#include "app/prompt/commands.h"
#include "app/prompt/panel.h"
#include "app/window/file_commands.h"
#include "app/window/views.h"

namespace tivra {

void on_command(Shell& shell, DocumentFiles& files, int id) {
    // A true return means a prompt-panel menu item took the id, so the switch below must not see
    // it as well.
    if (on_prompt_menu_command(shell, id)) return;
    switch (id) {
        case kCmdNew:
            new_document_command(shell, files);
            break;
        case kCmdOpen:
            open_document_file(shell, files);
            break;
        case kCmdSave:
            // The save's bool result is dropped here: an explicit Save or Save As has nothing to
            // continue with either way.
            save_document_file(shell, files, false);
            break;
        case kCmdSaveAs:
            save_document_file(shell, files, true);
            break;
        case kCmdExit:
            exit_command(shell, files);
            break;
        // The Edit menu's items do what their shortcuts do, in the prompt panel while it
        // covers the document: never on the hidden document.
        case kCmdUndo:
            // A false return means the panel did not take the edit, and only then is the document
            // edited.
            if (!edit_in_prompt_panel(PanelEdit::Undo)) editor_undo(shell);
            break;
        case kCmdRedo:
            if (!edit_in_prompt_panel(PanelEdit::Redo)) editor_redo(shell);
            break;
        case kCmdCopy:
            if (!edit_in_prompt_panel(PanelEdit::Copy)) editor_copy(shell);
            break;
        case kCmdPaste:
            // Paste chooses its target inside this one call instead of asking edit_in_prompt_panel
            // first.
            paste_into_editor_or_prompt(shell);
            break;
        case kCmdCut:
            if (!edit_in_prompt_panel(PanelEdit::Cut)) editor_cut(shell);
            break;
        case kCmdSelectAll:
            if (!edit_in_prompt_panel(PanelEdit::SelectAll)) editor_select_all(shell);
            break;
        case kCmdFind:
            shell.show_find_replace();
            break;
        case kCmdFont:
            choose_font(shell);
            break;
        case kCmdAnalyzeStructure:
            show_structure_analysis(shell);
            break;
        case kCmdExportJson:
            show_json_export(shell);
            break;
        case kCmdShowOutline:
            show_outline(shell);
            break;
        case kCmdAiSettings:
            show_ai_settings(shell);
            break;
        case kCmdHelpUsage:
            show_help_usage(shell);
            break;
        case kCmdHelpShortcuts:
            show_help_shortcuts(shell);
            break;
        case kCmdHelpCommands:
            show_help_commands(shell);
            break;
        case kCmdAbout:
            show_about(shell);
            break;
        case kCmdImageAnalysis:
            run_image_analysis_dialog(shell);
            break;
        // Ids that no case names end here with no effect.
        default:
            break;
    }
}

}  // namespace tivra
