#include "app/prompt/panel.h"

#include <cstring>
#include <iterator>
#include <mutex>

#include "ai/provider_manager.h"
#include "app/globals.h"
#include "app/menu_model.h"
#include "app/prompt/commands.h"
#include "app/prompt/output.h"
#include "app/prompt/ports.h"
#include "core/file.h"
#include "core/text.h"
#include "platform/atomic_file.h"
#include "platform/file_system.h"

namespace tivra {
namespace {

constexpr size_t kInputUnitLimit = 4095;  // units of the input read for a draft or a command
// A history file larger than this is read from its last this many bytes only, so a damaged
// one cannot stall the start. The program writes at most 500 lines of at most 4095 UTF-16
// units (3 UTF-8 bytes each) and CR LF, about 6.1 MB: a file it wrote is always read whole.
constexpr size_t kHistoryReadLimit = size_t{8} << 20;

// Every LF not already preceded by CR becomes CR LF.
std::string with_crlf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
        out.push_back(text[i]);
    }
    return out;
}

std::string input_as_utf8(PromptView& view) {
    std::u16string text = view.input_text();
    if (text.size() > kInputUnitLimit) text.resize(kInputUnitLimit);
    return wide_to_utf8(text);
}

}  // namespace

void toggle_prompt_panel(Shell& shell) {
    if (g_panel_visible) {
        g_panel_visible = false;
        shell.destroy_prompt_panel();
        prompt_ports().view = nullptr;
    } else {
        g_panel_visible = true;
        shell.create_prompt_panel();
        // While a worker runs its spinner takes the output: the notices wait for its result.
        const bool show_notices = !prompt_worker_running();
        if (PromptView* view = prompt_ports().view) {
            std::string text = kOutputPlaceholder;
            if (show_notices && !g_pending_notices.empty()) text += "\n\n" + g_pending_notices;
            view->set_output_text(text);
        }
        if (show_notices) g_pending_notices.clear();
        refresh_provider_combo();
    }
    shell.repaint();
}

void show_prompt_panel(Shell& shell) {
    if (!g_panel_visible) toggle_prompt_panel(shell);
}

bool on_prompt_menu_command(Shell& shell, int id) {
    const char* line = nullptr;
    switch (id) {
        case kCmdRun:
            if (g_panel_visible) do_ai_prompt_execute(shell);
            return true;
        case kCmdPromptPanel:
            toggle_prompt_panel(shell);
            return true;
        case kCmdTranslateKorean:
            line = "translate 한국어";
            break;
        case kCmdTranslateEnglish:
            line = "translate English";
            break;
        case kCmdTranslateJapanese:
            line = "translate 日本語";
            break;
        case kCmdTranslateChinese:
            line = "translate 中文";
            break;
        case kCmdProofread:
            line = "proofread";
            break;
        case kCmdSummarize:
            line = "summarize";
            break;
        case kCmdKeywords:
            line = "keywords";
            break;
        default:
            return false;
    }
    show_prompt_panel(shell);
    if (PromptView* view = prompt_ports().view) view->set_input_text(line);
    do_ai_prompt_execute(shell);
    return true;
}

void render_prompt_output(const std::string& text) {
    if (PromptView* view = prompt_ports().view) view->show_output(render_output_runs(text));
}

void append_to_output(const std::string& text) {
    if (PromptView* view = prompt_ports().view) view->append_output(text);
}

void post_prompt_notice(const std::string& text) {
    append_session_log(text);
    if (g_panel_visible && prompt_ports().view != nullptr && !prompt_worker_running()) {
        append_to_output(text);
    } else {
        g_pending_notices += text;
    }
}

bool prompt_worker_running() {
    PromptResultSlot& slot = *g_result_slot;
    std::lock_guard lock(slot.mutex);
    return slot.ai_busy;
}

bool edit_in_prompt_panel(PanelEdit action) {
    PromptView* view = prompt_ports().view;
    if (!g_panel_visible || view == nullptr) return false;
    view->edit(action);
    return true;
}

void refresh_provider_combo() {
    PromptView* view = prompt_ports().view;
    if (view == nullptr) return;
    const std::vector<ProviderConfig> configs = g_ai_manager->configs();
    if (configs.empty()) {
        view->set_provider_items({kNoProviderItem}, 0);
        return;
    }
    std::vector<std::string> items;
    items.reserve(configs.size());
    for (const ProviderConfig& config : configs) items.push_back(config.name + " (" + config.model + ")");
    view->set_provider_items(items, g_ai_manager->active_index());
}

std::string save_ai_config() {
    if (g_ai_config_path.empty()) return "";
    AIProviderManager::SaveReport report;
    if (g_ai_manager->save(g_ai_config_path, &report)) return "";
    if (!report.written) {
        const std::string reason =
            report.write_error != 0 ? std::strerror(report.write_error) : "the file could not be written";
        return "[!] Could not save ai_config.ini: " + reason + "\n";
    }
    // The file was written, but without the keys that could not be protected (a key is never
    // stored in clear): they work until the program ends and are gone at the next start.
    std::string names;
    for (const std::string& name : report.unprotected) names += (names.empty() ? "" : ", ") + name;
    const bool several = report.unprotected.size() > 1;
    return "[!] The API key" + std::string(several ? "s" : "") + " of " + names +
           (several ? " were" : " was") + " not stored in ai_config.ini, as " + (several ? "they" : "it") +
           " could not be protected: " + report.protect_failure + "\n";
}

void on_provider_selected(int index) {
    if (index < 0 || static_cast<size_t>(index) >= g_ai_manager->count()) return;
    g_ai_manager->set_active(static_cast<size_t>(index));
    const std::string save_failure = save_ai_config();
    if (prompt_ports().view == nullptr) return;
    const std::vector<ProviderConfig> configs = g_ai_manager->configs();
    if (static_cast<size_t>(index) >= configs.size()) return;
    const ProviderConfig& config = configs[static_cast<size_t>(index)];
    const std::string line = "[Switched to " + config.name + " (" + config.model + ")]\r\n" + save_failure;
    append_to_output(line);
    append_session_log(line);
}

bool history_up() {
    PromptView* view = prompt_ports().view;
    if (view == nullptr || g_cmd_history.empty()) return false;
    if (g_history_pos < 0) {
        g_history_draft = input_as_utf8(*view);
        g_history_pos = static_cast<int>(g_cmd_history.size()) - 1;
    } else if (g_history_pos > 0) {
        --g_history_pos;
    }
    if (static_cast<size_t>(g_history_pos) >= g_cmd_history.size()) {
        g_history_pos = static_cast<int>(g_cmd_history.size()) - 1;
    }
    view->set_input_text(g_cmd_history[static_cast<size_t>(g_history_pos)]);
    return true;
}

bool history_down() {
    PromptView* view = prompt_ports().view;
    if (view == nullptr || g_history_pos < 0) return false;
    if (static_cast<size_t>(g_history_pos) + 1 >= g_cmd_history.size()) {
        g_history_pos = -1;
        view->set_input_text(g_history_draft);
    } else {
        ++g_history_pos;
        view->set_input_text(g_cmd_history[static_cast<size_t>(g_history_pos)]);
    }
    return true;
}

std::string spinner_text(const std::string& caption, int tick) {
    const int t = tick < 0 ? 0 : tick;
    return caption + "\n  " + g_spinner_frames[t % 4] + " Searching" +
           std::string(static_cast<size_t>((t / 4) % 6 + 1), '.');
}

void on_result_poll_timer() {
    PromptResultSlot& slot = *g_result_slot;
    std::lock_guard lock(slot.mutex);
    PromptView* view = prompt_ports().view;
    if (!slot.ai_busy && !slot.ai_result.empty()) {
        prompt_ports().timers->stop(kResultPollTimer);
        if (view != nullptr) {
            if (slot.ai_result.size() > kResultDisplayLimit) {
                std::string shown =
                    slot.ai_result.substr(0, utf8_floor_boundary(slot.ai_result, kResultDisplayLimit));
                shown += "\n\n... (truncated, full text in log)";
                render_prompt_output(shown);
            } else {
                render_prompt_output(slot.ai_result);
            }
            if (!g_pending_notices.empty()) {
                append_to_output(g_pending_notices);
                g_pending_notices.clear();
            }
        }
        append_session_log(slot.ai_result + "\n");
        slot.ai_result.clear();
    } else if (slot.ai_busy && view != nullptr) {
        view->set_output_text(spinner_text(g_spinner_text, g_spinner_tick));
        ++g_spinner_tick;
    }
}

void load_cmd_history() {
    // Opened without waiting and used only as a regular file: a FIFO, device or folder under
    // the history's name counts as a missing file and leaves the history as it is.
    FileSystem& fs = posix_file_system();
    const int handle = fs.open(cmd_history_path(), FileSystem::OpenOptions{.write = false});
    if (handle < 0) return;
    const int64_t size = fs.size(handle);
    uint64_t start = 0;
    std::string data;
    bool read = size >= 0;
    if (read) {
        const uint64_t length = static_cast<uint64_t>(size);
        if (length > kHistoryReadLimit) start = length - kHistoryReadLimit;
        data.resize(static_cast<size_t>(length - start));
        const int64_t got = read_fully(fs, handle, data.data(), data.size(), start);
        read = got >= 0;
        if (read) data.resize(static_cast<size_t>(got));
    }
    fs.close(handle);
    if (!read) return;
    size_t first = 0;
    if (start > 0) {  // the first line was cut: skip it
        const size_t lf = data.find('\n');
        first = lf == std::string::npos ? data.size() : lf + 1;
    }
    // The newest kHistoryFileEntries non-empty lines, as the file is written: a longer file
    // (damaged, or written by hand) puts no more than that behind Up and Down.
    std::vector<std::string> newest;
    size_t end = data.size();  // one past the line; the LF that ends it, when any, is there
    while (newest.size() < kHistoryFileEntries) {
        const size_t lf = end > first ? data.rfind('\n', end - 1) : std::string::npos;
        const bool at_first = lf == std::string::npos || lf < first;
        const size_t begin = at_first ? first : lf + 1;
        std::string line = data.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) newest.push_back(std::move(line));
        if (at_first) break;
        end = lf;
    }
    g_cmd_history.assign(std::make_move_iterator(newest.rbegin()), std::make_move_iterator(newest.rend()));
    g_history_pos = -1;
}

void save_cmd_history() {
    const size_t first =
        g_cmd_history.size() > kHistoryFileEntries ? g_cmd_history.size() - kHistoryFileEntries : 0;
    std::string data;
    for (size_t i = first; i < g_cmd_history.size(); ++i) {
        data += g_cmd_history[i];
        data += "\r\n";
    }
    platform::write_file_atomically(cmd_history_path(), data, 0644);
}

void append_session_log(const std::string& text) {
    // Opened (or created) without waiting and written only as a regular file: a FIFO,
    // device or folder under the transcript's name is passed over like an unwritable file.
    // In append mode every write lands at the end of the file as it is then, also while
    // another instance appends.
    FileSystem& fs = posix_file_system();
    const int handle =
        fs.open(prompt_log_path(), FileSystem::OpenOptions{.write = true, .create = true, .append = true});
    if (handle < 0) return;
    const std::string data = with_crlf(text);
    for (size_t done = 0; done < data.size();) {
        const int64_t n = fs.append(handle, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    fs.close(handle);
}

bool is_key_bearing_line(const std::string& line, std::string* prefix) {
    std::string folded;
    folded.reserve(line.size());
    bool pending_space = false;
    for (const char c : line) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            pending_space = !folded.empty();
            continue;
        }
        if (pending_space) folded.push_back(' ');
        pending_space = false;
        folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        if (folded.size() > 16) break;  // enough for the longest form and its key's first byte
    }
    static constexpr const char* kForms[] = {"add openai ", "add claude ", "add gemini ", "set google ",
                                             "set bing "};
    for (const char* form : kForms) {
        const std::string f = form;
        if (folded.size() > f.size() && folded.compare(0, f.size(), f) == 0) {
            if (prefix != nullptr) *prefix = f.substr(0, f.size() - 1);
            return true;
        }
    }
    return false;
}

}  // namespace tivra
