// The program's long-lived state, owned for the whole run and used by the UI thread
// only: the open document, its edit history and input-method state, the caret, the
// current file, the editor's font and the last search. None of them touches a file, the
// network or a thread when constructed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/cursor.h"
#include "document/edit_history.h"
#include "document/ime.h"
#include "document/layout.h"
#include "document/model.h"

namespace tivra {

extern Document g_document;
extern EditHistory g_edit_history;
extern ImeComposition g_ime;
extern LayoutConfig g_layout_config;  // page layout settings; the window reads none of it
extern Cursor g_cursor;

extern const std::string g_app_title;  // "Quorvel": caption suffix and message-box title
extern std::string g_current_path;     // UTF-8 path of the document's file; empty when unsaved
extern bool g_modified;                // the document has unsaved changes

extern std::string g_font_face;  // editor display font
extern int g_font_px;            // its character height in pixels
extern bool g_font_bold;
extern bool g_font_italic;

extern std::string g_find_text;                                 // text of the last Find
extern std::vector<std::pair<uint32_t, uint32_t>> g_find_hits;  // (section id, paragraph id)
extern int g_find_index;                                        // current hit; -1 = none

extern bool g_panel_visible;  // the prompt panel is shown

// The edit log beside the program: "logs/edit_history.log".
std::string edit_log_path();

}  // namespace tivra
