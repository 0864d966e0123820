#include "app/globals.h"

#include "platform/app_path.h"

namespace tivra {

// Defined in the order in which they are constructed; destroyed in reverse.
Document g_document;
EditHistory g_edit_history;
ImeComposition g_ime;
LayoutConfig g_layout_config;
const std::string g_app_title = "Quorvel";
std::string g_current_path;
std::string g_find_text;
std::vector<std::pair<uint32_t, uint32_t>> g_find_hits;
std::string g_font_face = "Malgun Gothic";

Cursor g_cursor;
bool g_modified = false;
int g_font_px = 16;
bool g_font_bold = false;
bool g_font_italic = false;
int g_find_index = -1;
bool g_panel_visible = false;

std::string edit_log_path() {
    return app_path("logs/edit_history.log");
}

}  // namespace tivra
