// The prompt panel's logic without widgets: showing and hiding it, its output and
// provider box, history browsing in its input, the result poll of timer 9002, the
// command history file and the transcript. UI thread only; the widgets are reached
// through prompt_ports().view.
//
// Files beside the program, both with CR LF line ends (readers accept LF too); nothing is
// written when the "logs" folder is missing or unwritable:
//   logs/cmd_history.txt     the newest 500 commands, oldest first, rewritten on change
//   logs/prompt_session.log  the transcript, only ever appended to
#pragma once

#include <cstddef>
#include <string>

#include "app/prompt/ports.h"
#include "app/shell.h"

namespace tivra {

inline constexpr size_t kHistoryFileEntries = 500;
inline constexpr size_t kResultDisplayLimit = 30000;  // bytes of a worker result shown
inline constexpr const char* kOutputPlaceholder = "Type 'help' for commands. Use Up/Down for history.";
inline constexpr const char* kNoProviderItem = "(No AI - type 'help')";

// F5, AI > AI Prompt Panel: shows the panel when hidden (placeholder output, provider box
// filled, focus in the input), hides it when shown.
void toggle_prompt_panel(Shell& shell);
// Shows the panel when it is hidden (menu items, drops and the image dialog).
void show_prompt_panel(Shell& shell);

// The window commands of the panel: Run (runs the input's line while the panel is
// shown), AI > AI Prompt Panel (toggles it), and the AI menu's translate, proofread,
// summarize and keywords items (show the panel, put the command into the input, run it).
// False for any other id.
bool on_prompt_menu_command(Shell& shell, int id);

// Replaces the output's content with `text` styled (render_output_runs); nothing while
// the panel is hidden.
void render_prompt_output(const std::string& text);
// Appends `text` at the end of the output; nothing while the panel is hidden.
void append_to_output(const std::string& text);

// A notice that no command asked for (session start could not load the index file, an
// indexing run ended): written to the transcript at once. It is appended to the output at
// once when the panel is shown and no worker runs; while a worker's spinner holds the output
// it waits and is appended below the worker's result; while the panel is hidden it waits and
// is shown below the placeholder when the panel is next shown.
void post_prompt_notice(const std::string& text);

// Whether a prompt worker runs: its spinner then holds the output, and a command's own
// answer is dropped.
bool prompt_worker_running();

// Edit > Undo, Redo, Cut, Copy, Paste and Select All while the panel is shown: the action goes to the
// panel's text widgets (PromptView::edit), never to the document the panel hides. False,
// doing nothing, while the panel is hidden.
bool edit_in_prompt_panel(PanelEdit action);

// Refills the provider box from g_ai_manager; nothing while the panel is hidden.
void refresh_provider_combo();
// The user chose item `index` in the provider box: makes it active, saves
// "ai_config.ini" and writes "[Switched to <name> (<model>)]" to output and transcript,
// followed by the line of save_ai_config when the file could not be written.
void on_provider_selected(int index);
// Writes g_ai_manager to "ai_config.ini" (nothing when no path is set). "" when it was
// written whole; otherwise the line that tells the user, so that a provider or its key
// does not silently vanish at the next start: "[!] Could not save ai_config.ini: " + the
// reason + "\n" when the file was not written, or, when it was written without a key
// that could not be protected, which providers' keys were not stored and why.
std::string save_ai_config();

// Up and Down in the input. Return false when the key is not theirs (Up with an empty
// history, Down while not browsing), so that the input handles it itself.
bool history_up();
bool history_down();

// Timer 9002: shows a finished result (cut to 30000 bytes with a note) and the notices that
// waited for it, and writes the result to the transcript, or advances the spinner while a
// worker runs.
void on_result_poll_timer();
// The spinner text shown at `tick` below `caption`.
std::string spinner_text(const std::string& caption, int tick);

// The command history file.
void load_cmd_history();
void save_cmd_history();

// Appends `text` to the transcript; every line end is written as CR LF.
void append_session_log(const std::string& text);

// Whether a command line carries a secret key ("add openai ", "add claude ", "add
// gemini ", "set google ", "set bing "), recognised after trimming, ASCII case folding and
// collapsing runs of spaces and tabs, so that no spelling of it is stored with its key.
// Sets `prefix` to the form's words without their trailing space ("add openai").
bool is_key_bearing_line(const std::string& line, std::string* prefix = nullptr);

}  // namespace tivra
