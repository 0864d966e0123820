// The frame of the prompt command interpreter: reading and trimming the line, recording
// it, the command table, finishing a command and starting a worker.
#include <array>
#include <mutex>
#include <string_view>

#include "ai/provider_manager.h"
#include "app/globals.h"
#include "app/prompt/commands.h"
#include "app/prompt/panel.h"
#include "app/prompt/ports.h"
#include "core/text.h"

namespace tivra {
namespace {

// The limit counts UTF-16 units of the input box, not characters or UTF-8 bytes; longer input is
// cut before conversion.
constexpr size_t kInputUnitLimit = 4095;

enum class FormKind { Exact, Prefix };

struct Form {
    std::string_view text;  // a prefix form includes its trailing space
    FormKind kind;
};

using Handler = void (*)(PromptCommand&);

// One command: its row number, which match_prompt_command reports and run_line uses to find the
// handler, up to three spellings, and the function that runs it.
struct CommandRow {
    int row;
    std::array<Form, 3> forms;  // unused entries have empty text
    Handler handler;
};

// E builds a form that must equal the whole trimmed line. P builds a form that must begin the line
// and be followed by at least one more character, and that rest becomes the argument.
constexpr Form E(std::string_view t) { return Form{t, FormKind::Exact}; }
constexpr Form P(std::string_view t) { return Form{t, FormKind::Prefix}; }
constexpr Form kNone{};

// The command table, tested in this order; the first matching form wins. Row 43 (any
// other line) is not in the table.
constexpr CommandRow kCommandTable[] = {
    {1, {E("stats"), E("analyze"), kNone}, run_stats_command},
    {2, {E("outline"), kNone, kNone}, run_outline_command},
    {3, {E("json"), kNone, kNone}, run_json_command},
    {4, {E("text"), E("fulltext"), kNone}, run_text_command},
    {5, {P("find "), kNone, kNone}, run_find_command},
    {6, {P("context "), kNone, kNone}, run_context_command},
    {7, {P("web "), P("search "), kNone}, run_web_command},
    {8, {P("fetch "), kNone, kNone}, run_fetch_command},
    {9, {P("image "), P("analyze "), kNone}, run_image_command_row},
    {10, {P("load "), P("file "), kNone}, run_load_command},
    {11, {P("ls "), P("dir "), kNone}, run_ls_command},
    {12, {P("add openai "), kNone, kNone}, run_add_openai_command},
    {13, {P("add claude "), kNone, kNone}, run_add_claude_command},
    {14, {P("add gemini "), kNone, kNone}, run_add_gemini_command},
    {15, {P("add ollama "), E("add ollama"), kNone}, run_add_ollama_command},
    {16, {P("add tinyllama "), E("add tinyllama"), kNone}, run_add_tinyllama_command},
    {17, {P("use "), kNone, kNone}, run_use_command},
    {18, {E("providers"), E("ai list"), kNone}, run_providers_command},
    {19, {E("gpu start"), kNone, kNone}, run_gpu_start_command},
    {20, {E("gpu"), E("gpu status"), kNone}, run_gpu_status_command},
    {21, {P("set google "), kNone, kNone}, run_set_google_command},
    {22, {P("set bing "), kNone, kNone}, run_set_bing_command},
    {23, {E("index clear"), kNone, kNone}, run_index_clear_command},
    {24, {E("index stop"), kNone, kNone}, run_index_stop_command},
    {25, {E("index save"), kNone, kNone}, run_index_save_command},
    {26, {E("index load"), kNone, kNone}, run_index_load_command},
    {27, {E("index stats"), kNone, kNone}, run_index_stats_command},
    {28, {P("index "), E("index"), kNone}, run_index_command},
    {29, {E("proofread"), E("교정"), E("교정해줘")}, run_proofread_command},
    {30, {E("summarize"), E("요약"), E("요약해줘")}, run_summarize_command},
    {31, {P("번역 "), P("translate "), kNone}, run_translate_command},
    {32, {E("keywords"), E("키워드"), E("키워드 추출")}, run_keywords_command},
    {33, {P("톤 "), P("tone "), kNone}, run_tone_command},
    {34, {E("outline generate"), E("개요 생성"), kNone}, run_outline_generate_command},
    {35, {P("kb "), P("knowledge "), kNone}, run_kb_command},
    {36, {P("kbv "), kNone, kNone}, run_kbv_command},
    {37, {P("kbb "), kNone, kNone}, run_kbb_command},
    {38, {P("kbg "), kNone, kNone}, run_kbg_command},
    {39, {E("help"), kNone, kNone}, run_help_command},
    {40, {E("history edit"), kNone, kNone}, run_history_edit_command},
    {41, {E("history"), kNone, kNone}, run_history_command},
    {42, {E("history clear"), kNone, kNone}, run_history_clear_command},
};

// Walks the rows in order and each row's forms in order, so an exact form must come before any
// prefix form it starts with: "index stats" hits row 27 before row 28's "index " could take
// "stats" as its argument. A prefix form needs the line to be longer than itself, so "kb cats"
// gives row 35 with arg "cats", while a bare "kb" matches nothing. An exact match clears `arg`.
const CommandRow* find_row(const std::string& line, std::string& arg) {
    for (const CommandRow& row : kCommandTable) {
        for (const Form& form : row.forms) {
            if (form.text.empty()) continue;
            if (form.kind == FormKind::Exact) {
                if (line == form.text) {
                    arg.clear();
                    return &row;
                }
            } else if (line.size() > form.text.size() && line.compare(0, form.text.size(), form.text) == 0) {
                arg = line.substr(form.text.size());
                return &row;
            }
        }
    }
    return nullptr;
}

// Trims spaces, tabs, CR and LF from the end, spaces and tabs from the start.
std::string trim_line(std::string line) {
    // Trailing CR and LF are dropped as well, since the input text may end with a line break.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    size_t start = 0;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    return line.substr(start);
}

// The line as stored in the history and the transcript: CR and LF become spaces, so a
// recorded line is always one line of the file.
std::string one_line(std::string line) {
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    return line;
}

// Lines carrying an API key never enter the history, and the transcript gets only the command form
// (such as "add openai") without the key. A line equal to the newest history entry is not stored
// again, so repeating a command adds one entry. The history position goes back to -1 so the next
// Up starts from the newest entry.
void record_line(const std::string& line) {
    std::string key_form;
    const bool key_bearing = is_key_bearing_line(line, &key_form);
    if (!key_bearing) {
        const std::string stored = one_line(line);
        if (g_cmd_history.empty() || g_cmd_history.back() != stored) {
            g_cmd_history.push_back(stored);
            save_cmd_history();
        }
    }
    g_history_pos = -1;
    if (PromptView* view = prompt_ports().view) view->clear_input();
    append_session_log("> " + (key_bearing ? key_form : one_line(line)) + "\n");
}

// A command that started a worker, or that ran while one was running, prints nothing here; the
// result poll shows the worker's result when it arrives.
void finish_command(PromptCommand& cmd) {
    if (cmd.started_worker || prompt_worker_running()) return;
    std::string text = std::move(cmd.out).str();  // the stream's buffer, not a copy
    // The transcript gets the text with a closing line break. The break is popped again so the
    // panel renders exactly what the handler wrote.
    text += '\n';
    append_session_log(text);
    text.pop_back();
    render_prompt_output(text);
}

// Cuts the input to the unit limit, converts and trims it, and drops a blank line before anything
// is recorded. The line is recorded before it runs, so a command that fails still appears in the
// history. Row 43 means no table form matched: the line goes to the active AI provider as chat or,
// when there is none, to a document search.
void run_line(Shell& shell, std::u16string units) {
    if (units.size() > kInputUnitLimit) units.resize(kInputUnitLimit);
    const std::string line = trim_line(wide_to_utf8(units));
    if (line.empty()) return;
    record_line(line);

    PromptCommand cmd{shell, line, {}, {}, false};
    const CommandMatch match = match_prompt_command(line);
    cmd.arg = match.arg;
    // Every row number other than 43 comes from the table, so this loop always finds a handler.
    if (match.row != 43) {
        for (const CommandRow& row : kCommandTable) {
            if (row.row == match.row) {
                row.handler(cmd);
                break;
            }
        }
    } else if (is_key_bearing_line(line)) {
        // A misspelt key command is never sent anywhere: the key would leave the program.
        cmd.out << "Unknown command. Type 'help' for commands.\n";
    } else if (std::shared_ptr<AIProvider> provider = g_ai_manager->active_provider()) {
        run_chat_command(cmd, std::move(provider));
    } else {
        run_document_search_command(cmd);
    }
    finish_command(cmd);
}

}  // namespace

CommandMatch match_prompt_command(const std::string& line) {
    CommandMatch match;
    if (const CommandRow* row = find_row(line, match.arg)) {
        match.row = row->row;
    } else {
        match.row = 43;
        match.arg.clear();
    }
    return match;
}

void do_ai_prompt_execute(Shell& shell) {
    PromptView* view = prompt_ports().view;
    if (view == nullptr) return;
    run_line(shell, view->input_text());
}

void run_prompt_line(Shell& shell, const std::u16string& line) {
    run_line(shell, line);
}

// Runs `work` on a worker and lets the result poll timer show its result, with one worker at a
// time. On false, because a worker is busy or this one could not start, `cmd.out` is left as it
// was.
bool start_prompt_worker(PromptCommand& cmd, const std::string& caption, std::function<std::string()> work,
                         int poll_ms) {
    const std::shared_ptr<PromptResultSlot> slot = g_result_slot;
    {
        std::lock_guard lock(slot->mutex);
        if (slot->ai_busy) return false;
    }
    // A finished result that the poll has not shown yet is shown now, before the new
    // worker can replace it.
    on_result_poll_timer();
    {
        std::lock_guard lock(slot->mutex);
        slot->ai_busy = true;
    }
    // The spinner shows the command's output so far followed by the caption, redrawn by the poll
    // timer from tick 0.
    g_spinner_text = cmd.out.str() + caption;
    g_spinner_tick = 0;
    const bool started = prompt_ports().workers->start([slot, work = std::move(work)] {
        std::string result;
        // Any exception becomes an "[Error]" result, so work that fails still hands back a result
        // and frees the slot.
        try {
            result = work();
        } catch (const std::exception& e) {
            result = std::string("[Error] ") + e.what();
        } catch (...) {
            result = "[Error] Worker failed";
        }
        // The result and the busy flag change under one lock, so the poll never sees the flag
        // cleared while the result is still missing.
        std::lock_guard lock(slot->mutex);
        slot->ai_result = std::move(result);
        slot->ai_busy = false;
    });
    if (!started) {
        std::lock_guard lock(slot->mutex);
        slot->ai_busy = false;
        return false;
    }
    cmd.out << caption;
    // Set only on success, so finish_command leaves the output to the poll.
    cmd.started_worker = true;
    prompt_ports().timers->start(kResultPollTimer, poll_ms);
    return true;
}

void not_available_yet(PromptCommand& cmd, const std::string& command) {
    cmd.out << "The '" << command << "' command is not available yet.\n";
}

}  // namespace tivra
