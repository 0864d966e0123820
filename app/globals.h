// The program's long-lived state, owned for the whole run and used by the UI thread
// only: the open document, its edit history and input-method state, the caret, the
// current file, the editor's font and the last search, the AI providers, web search and
// knowledge index, and the prompt panel's history and worker state. None of them touches
// a file, the network or a thread when constructed.
//
// The objects that prompt workers use (providers, web search, knowledge index, result
// slot) are shared-owned: a worker captures its own reference when it starts, so a worker
// still running at exit never meets a destroyed object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/local_services.h"

#include "app/cursor.h"
#include "app/document_files.h"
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
// The file the window last opened or saved under g_current_path, held while the window shows it:
// Save replaces no other file, and no later state of it, without asking. Empty when unsaved.
extern std::unique_ptr<KnownFile> g_current_file;

extern std::string g_font_face;  // editor display font
extern int g_font_px;            // its character height in pixels
extern bool g_font_bold;
extern bool g_font_italic;

extern std::string g_find_text;                                 // text of the last Find
extern std::vector<std::pair<uint32_t, uint32_t>> g_find_hits;  // (section id, paragraph id)
extern int g_find_index;                                        // current hit; -1 = none

extern bool g_panel_visible;  // the prompt panel is shown
// Notices posted while the panel was hidden (post_prompt_notice), shown when it is next shown.
extern std::string g_pending_notices;

class AIProviderManager;
class WebSearch;
class KnowledgeIndex;

// Where a prompt worker leaves its finished text for the UI thread. `ai_busy` is set by
// the UI thread when it starts a worker and cleared by that worker together with storing
// `ai_result`; both only under `mutex`. At most one worker runs (ai_busy) and at most one
// result waits (ai_result not empty).
struct PromptResultSlot {
    std::mutex mutex;
    std::string ai_result;
    bool ai_busy = false;
};

extern std::shared_ptr<PromptResultSlot> g_result_slot;
// Set when the main window goes away: a worker's pending request to a local service ends
// at once instead of waiting out its time-out. Workers hold their own reference.
extern std::shared_ptr<std::atomic<bool>> g_prompt_abort;
extern std::string g_spinner_text;  // caption shown above the spinner while a worker runs
extern int g_spinner_tick;          // advanced once per result poll while busy
inline constexpr const char* g_spinner_frames[4] = {"|", "/", "-", "\\"};

extern std::vector<std::string> g_cmd_history;  // prompt commands, oldest first
extern int g_history_pos;                        // browse position; -1 = not browsing
extern std::string g_history_draft;              // the input's text when browsing began

extern std::shared_ptr<AIProviderManager> g_ai_manager;
extern std::shared_ptr<WebSearch> g_web_search;
extern std::shared_ptr<KnowledgeIndex> g_knowledge_index;
extern std::string g_ai_config_path;  // "ai_config.ini" beside the program; set by session start

// The addresses of the local model server, llama.cpp server and embedding service. Tests
// point them elsewhere before any session starts.
extern LocalServiceSettings g_local_services;

// The edit log beside the program: "logs/edit_history.log".
std::string edit_log_path();
// The command history beside the program: "logs/cmd_history.txt".
std::string cmd_history_path();
// The prompt transcript beside the program: "logs/prompt_session.log".
std::string prompt_log_path();

}  // namespace tivra
