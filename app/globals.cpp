/*
 * Defines every global declared in app/globals.h with its starting value. The shared objects are
 * created here with make_shared, so none of those pointers is null at start, and the three path
 * functions call app_path afresh on each call.
 */
#include "app/globals.h"

#include "ai/provider_manager.h"
#include "ai/web_tools.h"
#include "knowledge/knowledge_index.h"
#include "platform/app_path.h"

namespace tivra {

// Defined in the order in which they are constructed; destroyed in reverse. The path
// globals are functions (below), so that they follow the program-folder test hook.
std::shared_ptr<PromptResultSlot> g_result_slot = std::make_shared<PromptResultSlot>();
std::shared_ptr<std::atomic<bool>> g_prompt_abort = std::make_shared<std::atomic<bool>>(false);
std::string g_spinner_text;
std::vector<std::string> g_cmd_history;
std::string g_history_draft;
Document g_document;
EditHistory g_edit_history;
ImeComposition g_ime;
LayoutConfig g_layout_config;
const std::string g_app_title = "Quorvel";
std::string g_current_path;
std::unique_ptr<KnownFile> g_current_file;
std::string g_find_text;
std::vector<std::pair<uint32_t, uint32_t>> g_find_hits;
std::string g_font_face = "Malgun Gothic";
std::shared_ptr<AIProviderManager> g_ai_manager = std::make_shared<AIProviderManager>();
std::shared_ptr<WebSearch> g_web_search = std::make_shared<WebSearch>();
std::shared_ptr<KnowledgeIndex> g_knowledge_index = std::make_shared<KnowledgeIndex>();
std::string g_ai_config_path;
LocalServiceSettings g_local_services;

// Plain values start as unmodified, with a 16 px regular display font, no current find hit and no
// history browsing (both -1).
Cursor g_cursor;
bool g_modified = false;
int g_font_px = 16;
bool g_font_bold = false;
bool g_font_italic = false;
int g_find_index = -1;
bool g_panel_visible = false;
std::string g_pending_notices;
int g_spinner_tick = 0;
int g_history_pos = -1;

// Each path is relative to the program folder as app_path resolves it at the time of the call, not
// at startup.
std::string edit_log_path() {
    return app_path("logs/edit_history.log");
}

std::string cmd_history_path() {
    return app_path("logs/cmd_history.txt");
}

std::string prompt_log_path() {
    return app_path("logs/prompt_session.log");
}

}  // namespace tivra
