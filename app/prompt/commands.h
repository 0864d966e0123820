// The prompt command interpreter and its command handlers.
//
// do_ai_prompt_execute() takes the line from the panel's input, trims and records it,
// finds its row in the command table (interpreter.cpp, tested in order, first
// match wins) and calls that row's handler with a PromptCommand. Handlers are grouped by
// file:
//   commands_document.cpp  document, help and history commands, row 43 without a provider
//   commands_system.cpp    providers, web, fetch, load, ls, gpu, set
//   commands_knowledge.cpp index and kb commands, and the indexing-progress timer
//   commands_ai.cpp        AI writing commands and chat (row 43 with a provider)
//   commands_image.cpp     image description, dropped files and pasted images
//
// Contract for a handler (all run on the UI thread):
// - Write the command's answer to `cmd.out`. The frame appends it, followed by "\n", to
//   the transcript and renders it in the panel's output (when the panel is shown),
//   unless a worker runs (then the text is dropped, as for every command while busy).
//   Write nothing before the command's own text.
// - `cmd.line` is the whole trimmed line; `cmd.arg` the rest of the line after a prefix
//   form (never empty for prefix forms), empty for exact forms.
// - `cmd.shell` reaches the message boxes and file dialogs (shell.dialogs()), the
//   clipboard and the panel's visibility; prompt_ports() reaches the panel view (null
//   while hidden), timers, clock, sleeper and child processes. Use the ports, never
//   sleep, start processes or read the clock directly, so tests can fake them.
// - To run work off the UI thread call start_prompt_worker(cmd, caption, work, period).
//   It starts nothing (and returns false) when a worker is already running. `work` runs
//   on its own thread and returns the whole result text; it may only use what its
//   closure holds: copies of strings and shared_ptr copies of g_ai_manager's active
//   provider, g_knowledge_index, g_web_search (never the globals themselves, never the
//   view). Take those copies on the UI thread before calling. The result poll (timer
//   9002) shows the caption with a spinner while it runs and the result afterwards.
// - Write to the transcript with append_session_log() (panel.h) only for text
//   that does not go through `cmd.out` (timer blocks, switch lines).
// - Commands that a later change will provide answer not_available_yet(cmd, name).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell.h"

namespace tivra {

class AIProvider;
struct HttpResponse;

// The command being run, handed to its handler.
struct PromptCommand {
    Shell& shell;
    std::string line;        // the trimmed command line
    std::string arg;         // the text after a matched prefix form; empty for exact forms
    std::ostringstream out;  // the command's answer
    bool started_worker = false;  // set by start_prompt_worker when it started one
};

// Runs the line in the panel's input (does nothing while the panel is hidden). Returns
// when the command has finished or has started its worker.
void do_ai_prompt_execute(Shell& shell);

// Runs `line` as if it had been typed into the input (the input is not read or changed):
// trimming, recording, dispatch and finishing are the same. For tests and callers that
// already hold the line.
void run_prompt_line(Shell& shell, const std::u16string& line);

// The row of the command table that `line` (already trimmed) matches, 1..43, and its
// argument for prefix forms.
struct CommandMatch {
    int row = 43;
    std::string arg;
};
CommandMatch match_prompt_command(const std::string& line);

// Starts `work` as the prompt worker: under the result slot's lock, when no worker runs,
// marks one as running (a finished result still waiting is shown first, so it is never
// lost); writes `caption` to cmd.out and makes the whole of cmd.out the spinner caption;
// starts the worker; (re)starts timer 9002 with `poll_ms`. The worker's returned text
// becomes the result, also when it is empty. False when a worker already runs or no
// thread could be started; nothing is started then.
bool start_prompt_worker(PromptCommand& cmd, const std::string& caption, std::function<std::string()> work,
                         int poll_ms = 200);

// Writes the one honest line of a command that is not built yet.
void not_available_yet(PromptCommand& cmd, const std::string& command);

// ---- Handlers, in table order ---------------------------------------------------------

// commands_document.cpp
void run_stats_command(PromptCommand& cmd);       // 1  "stats", "analyze"
void run_outline_command(PromptCommand& cmd);     // 2  "outline"
void run_json_command(PromptCommand& cmd);        // 3  "json"
void run_text_command(PromptCommand& cmd);        // 4  "text", "fulltext"
void run_find_command(PromptCommand& cmd);        // 5  "find " + query
void run_context_command(PromptCommand& cmd);     // 6  "context " + ids
void run_help_command(PromptCommand& cmd);        // 39 "help"
void run_history_edit_command(PromptCommand& cmd);   // 40 "history edit"
void run_history_command(PromptCommand& cmd);        // 41 "history"
void run_history_clear_command(PromptCommand& cmd);  // 42 "history clear"
void run_document_search_command(PromptCommand& cmd);  // 43 without a provider

// commands_system.cpp
void run_web_command(PromptCommand& cmd);            // 7  "web ", "search "
void run_fetch_command(PromptCommand& cmd);          // 8  "fetch "
void run_load_command(PromptCommand& cmd);           // 10 "load ", "file "
void run_ls_command(PromptCommand& cmd);             // 11 "ls ", "dir "
void run_add_openai_command(PromptCommand& cmd);     // 12 "add openai "
void run_add_claude_command(PromptCommand& cmd);     // 13 "add claude "
void run_add_gemini_command(PromptCommand& cmd);     // 14 "add gemini "
void run_add_ollama_command(PromptCommand& cmd);     // 15 "add ollama ", "add ollama"
void run_add_tinyllama_command(PromptCommand& cmd);  // 16 "add tinyllama ", "add tinyllama"
void run_use_command(PromptCommand& cmd);            // 17 "use "
void run_providers_command(PromptCommand& cmd);      // 18 "providers", "ai list"
void run_gpu_start_command(PromptCommand& cmd);      // 19 "gpu start"
void run_gpu_status_command(PromptCommand& cmd);     // 20 "gpu", "gpu status"
void run_set_google_command(PromptCommand& cmd);     // 21 "set google "
void run_set_bing_command(PromptCommand& cmd);       // 22 "set bing "

// commands_knowledge.cpp
void run_index_clear_command(PromptCommand& cmd);  // 23 "index clear"
void run_index_stop_command(PromptCommand& cmd);   // 24 "index stop"
void run_index_save_command(PromptCommand& cmd);   // 25 "index save"
void run_index_load_command(PromptCommand& cmd);   // 26 "index load"
void run_index_stats_command(PromptCommand& cmd);  // 27 "index stats"
void run_index_command(PromptCommand& cmd);        // 28 "index " + paths, "index"
void run_kb_command(PromptCommand& cmd);           // 35 "kb ", "knowledge "
void run_kbv_command(PromptCommand& cmd);          // 36 "kbv "
void run_kbb_command(PromptCommand& cmd);          // 37 "kbb "
void run_kbg_command(PromptCommand& cmd);          // 38 "kbg "
// Timer 9001's tick (the window calls it while that timer runs).
void on_index_progress_timer(Shell& shell);

// commands_ai.cpp
void run_proofread_command(PromptCommand& cmd);         // 29 "proofread", "교정", "교정해줘"
void run_summarize_command(PromptCommand& cmd);         // 30 "summarize", "요약", "요약해줘"
void run_translate_command(PromptCommand& cmd);         // 31 "번역 ", "translate "
void run_keywords_command(PromptCommand& cmd);          // 32 "keywords", "키워드", "키워드 추출"
void run_tone_command(PromptCommand& cmd);              // 33 "톤 ", "tone "
void run_outline_generate_command(PromptCommand& cmd);  // 34 "outline generate", "개요 생성"
// 43 with a provider: `provider` is the active one, taken on the UI thread.
void run_chat_command(PromptCommand& cmd, std::shared_ptr<AIProvider> provider);
// The text the AI context commands work on (UI thread): the panel's output when it is
// longer than 10 UTF-16 units and is neither a tagged result (starting with "[") nor the
// greeting line, else the document's text (empty when it is only white space); at most
// 6000 bytes, cut on a character boundary.
std::string get_ai_context_text();
// "Current document:\n" + `document`, cut to 4000 bytes on a character boundary with
// "\n...(truncated)" appended when it is longer.
std::string chat_context_text(const std::string& document);

// commands_image.cpp
void run_image_command_row(PromptCommand& cmd);  // 9 "image ", "analyze "
// Puts "image " + path into the input and runs it (the caller has shown the panel).
void run_image_command(Shell& shell, const std::string& path);
// Files dropped on the main window (UTF-8 paths, first one first).
void on_files_dropped(Shell& shell, const std::vector<std::string>& paths);
// The image part of Ctrl+V while the panel is shown; true when it handled the paste
// (false: the caller goes on with the text paste).
bool paste_image_into_prompt(Shell& shell);
// Ctrl+V and Edit > Paste: the image paste above, else the text paste into the panel's
// input while the panel is shown, else the editor's text paste.
void paste_into_editor_or_prompt(Shell& shell);
// AI > Image Analysis: asks for an image file; when one is chosen, shows the panel and
// runs the image command on it.
void run_image_analysis_dialog(Shell& shell);

// The largest file the image command sends (its bytes and their Base64 are both held).
inline constexpr size_t kMaxImageBytes = size_t{32} << 20;
// Whether the path's extension (from its last ".", ASCII case ignored) is .png, .jpg,
// .jpeg, .gif, .bmp, .webp, .tiff or .tif.
bool is_image_file(const std::string& path);
// Standard Base64 (A-Z, a-z, 0-9, "+", "/", "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);
// The /api/generate body that asks the fixed vision model to describe the image.
std::string image_request_body(std::string_view image_bytes);
// The image worker's result for the server's response: "[Image Analysis - gemma3:4b]\n\n"
// and the decoded "response" string, or "[Error] " and what went wrong.
std::string image_reply_text(const HttpResponse& response);
// A bitmap file: the 14-byte file header followed by the device-independent bitmap
// `block` (header, optional bit-field masks, colour table, pixels). None when the block
// does not hold its own header (at least 40 bytes) and colour table (at most 256 entries).
std::optional<std::string> make_bmp_from_dib(const std::vector<uint8_t>& block);
// Where a pasted bitmap is written: "logs/clipboard_image.bmp" beside the program.
std::string clipboard_image_path();

}  // namespace tivra
