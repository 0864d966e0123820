// The prompt commands that answer from the open document and the histories: stats,
// outline, json, text, find, context, help, the three history commands, and a line that
// is no command while no AI provider is configured (a search of the document).
#include <charconv>
#include <limits>

#include "app/globals.h"
#include "app/prompt/commands.h"
#include "app/prompt/panel.h"
#include "core/text.h"
#include "document/query.h"

namespace tivra {
namespace {

// Reads an unsigned 32-bit decimal number after any white space; no sign, no overflow.
bool read_id(const std::string& text, size_t& pos, uint32_t& value) {
    // std::from_chars does not skip leading white space, so the six C-locale space characters are
    // skipped here first; this lets "context  3   7" with extra spaces parse.
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r' ||
                                 text[pos] == '\v' || text[pos] == '\f'))
        ++pos;
    // Requiring a digit here rejects an empty remainder, a letter, and a "+" or "-" sign before
    // from_chars runs.
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return false;
    const char* begin = text.data() + pos;
    // from_chars stops at the first non-digit. A value above UINT32_MAX, such as "4294967296",
    // sets ec to result_out_of_range, and the id is refused instead of wrapping.
    const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
    if (ec != std::errc()) return false;
    // Advancing pos past the digits makes the next call start after this id. For "2 5x" the second
    // read gets 5 and stops at "x", and the remaining text is not looked at.
    pos += static_cast<size_t>(end - begin);
    return true;
}

constexpr const char* kHelpText =
    "=== AI Prompt Commands ===\n\n"
    "--- Document ---\n"
    "  stats           Document statistics\n"
    "  outline         Heading outline\n"
    "  json            Export structure as JSON\n"
    "  text            Full document text\n"
    "  find <query>    Search in document\n"
    "  context <s> <p> Context window\n\n"
    "--- AI Chat ---\n"
    "  ask <question>  Ask active AI (or just type naturally)\n"
    "  providers       List AI providers\n"
    "  add openai <key> [model]   Add OpenAI\n"
    "  add claude <key> [model]   Add Claude\n"
    "  add gemini <key> [model]   Add Gemini\n"
    "  add ollama [model] [url]   Add Ollama (local)\n"
    "  add tinyllama [model] [url] Add llama.cpp (TinyLLaMA)\n"
    "  gpu                         GPU & server status\n"
    "  use <index>     Switch active AI\n\n"
    "--- Web & Files ---\n"
    "  web <query>     Web search\n"
    "  search <query>  Web search (alias)\n"
    "  fetch <url>     Fetch URL content\n"
    "  load <path>     Load local file\n"
    "  file <path>     Load local file (alias)\n"
    "  ls <path>       List directory\n"
    "  set google <key> <cx>  Set Google API\n"
    "  set bing <key>         Set Bing API\n\n"
    "--- Disk Indexing (GPU) ---\n"
    "  index [paths]   Start indexing (e.g. index /home /mnt/data)\n"
    "  index           Check indexing progress\n"
    "  index stop      Stop indexing\n"
    "  index stats     Show index statistics\n"
    "  kb <query>      Search indexed knowledge\n"
    "  kbg <query>     GraphRAG search (entity expansion)\n\n"
    "--- AI Agent ---\n"
    "  교정 / proofread       Proofread document\n"
    "  요약 / summarize       Summarize document\n"
    "  번역 <lang>            Translate (e.g. 번역 영어)\n"
    "  키워드 / keywords      Extract keywords\n"
    "  톤 <style>             Change tone (e.g. 톤 공식적)\n"
    "  개요 생성              Generate outline\n\n"
    "--- Multimodal ---\n"
    "  image <path>    Analyze image with AI vision\n"
    "  analyze <path>  Analyze image (alias)\n"
    "  [Drag & Drop]   Drop image file onto window\n"
    "  [Ctrl+V]        Paste screenshot for AI analysis\n\n"
    "--- Other ---\n"
    "  history         Command history\n"
    "  history clear   Clear history\n"
    "  help            This help\n"
    "\nTip: Use Up/Down arrow keys to browse history.\n";

}  // namespace

void run_stats_command(PromptCommand& cmd) {
    const StructureStats stats = DocumentQuery(g_document).stats();
    cmd.out << "Sections: " << stats.sections << "\n"
            << "Paragraphs: " << stats.paragraphs << "\n"
            << "Characters: " << stats.characters << "\n"
            << "Headings: " << stats.headings << "\n";
}

void run_outline_command(PromptCommand& cmd) {
    const std::vector<ParagraphInfo> headings = DocumentQuery(g_document).headings();
    if (headings.empty()) {
        cmd.out << "(No headings)\n";
        return;
    }
    for (const ParagraphInfo& heading : headings) {
        const int level = heading.outline_level;
        // A heading of level 1 gets no indent and level 3 gets four spaces ("    H3: ..."). A
        // level of 0 or below also gets no indent.
        for (int i = 1; i < level; ++i) cmd.out << "  ";
        cmd.out << "H" << level << ": " << heading.text << "\n";
    }
}

namespace {

// The whole document's text becomes the stream's buffer without a copy (nothing has been
// written before a command's own text).
void write_whole(PromptCommand& cmd, std::string text) {
    // str() replaces the whole buffer, which drops anything already written; the handler contract
    // says nothing precedes a command's own text.
    cmd.out.str(std::move(text));
    // After str() an output-only stream's put position is at the start. Seeking to the end makes
    // any later << append instead of overwriting the document text from byte 0.
    cmd.out.seekp(0, std::ios::end);
}

}  // namespace

void run_json_command(PromptCommand& cmd) {
    write_whole(cmd, DocumentQuery(g_document).to_json());
}

void run_text_command(PromptCommand& cmd) {
    write_whole(cmd, g_document.plain_text());
}

void run_find_command(PromptCommand& cmd) {
    const std::vector<ParagraphInfo> hits = DocumentQuery(g_document).search(cmd.arg);
    // The count covers every hit, while the loop below lists at most 20. With 35 hits the output
    // reads "Found 35 result(s):" followed by items [1] to [20].
    cmd.out << "Found " << hits.size() << " result(s):\n\n";
    for (size_t i = 0; i < hits.size() && i < 20; ++i) {
        cmd.out << "[" << (i + 1) << "] S" << hits[i].section_id << " P" << hits[i].paragraph_id << ": "
                << utf8_display_cut(hits[i].text, 80) << "\n";
    }
}

void run_context_command(PromptCommand& cmd) {
    size_t pos = 0;
    uint32_t section_id = 0;
    uint32_t paragraph_id = 0;
    // Both ids are required. The second read runs only when the first succeeded, so "context 2"
    // and "context x 2" both print the usage line.
    if (!read_id(cmd.arg, pos, section_id) || !read_id(cmd.arg, pos, paragraph_id)) {
        cmd.out << "Usage: context <section_id> <paragraph_id>\n";
        return;
    }
    // The 3 is the window size passed to DocumentQuery::context. The target paragraph is printed
    // as the anchor between its before and after lists.
    const ParagraphContext context = DocumentQuery(g_document).context(section_id, paragraph_id, 3);
    cmd.out << "--- Before ---\n";
    for (const ParagraphInfo& p : context.before) cmd.out << p.text << "\n";
    cmd.out << "\n--- Anchor ---\n" << context.target.text << "\n";
    cmd.out << "\n--- After ---\n";
    for (const ParagraphInfo& p : context.after) cmd.out << p.text << "\n";
}

void run_help_command(PromptCommand& cmd) {
    cmd.out << kHelpText;
}

void run_history_edit_command(PromptCommand& cmd) {
    const std::string log = g_edit_history.format_log(50);
    // An empty formatted log is taken to mean there are no edit events, so the header and the
    // total are not printed.
    if (log.empty()) {
        cmd.out << "No edit history.\n";
        return;
    }
    cmd.out << "=== Edit History (last 50) ===\n\n"
            << log << "\n"
            << g_edit_history.events().size() << " events total.\n"
            << "History is saved automatically on exit.\n";
}

void run_history_command(PromptCommand& cmd) {
    cmd.out << "=== Command History ===\n";
    // Only the last 50 commands are listed, numbered by their position in the whole history. With
    // 120 commands the list runs from 71 to 120, and the total line still says 120.
    const size_t first = g_cmd_history.size() > 50 ? g_cmd_history.size() - 50 : 0;
    for (size_t i = first; i < g_cmd_history.size(); ++i) cmd.out << "  " << (i + 1) << ". " << g_cmd_history[i] << "\n";
    cmd.out << "\n"
            << g_cmd_history.size() << " commands total.\n"
            << "Type 'history edit' for edit event log.\n";
}

void run_history_clear_command(PromptCommand& cmd) {
    g_cmd_history.clear();
    // The browse position is reset together with the list, since any index it held would point
    // past the end of the now empty history.
    g_history_pos = -1;
    // The cleared list is saved at once, so the old commands do not come back from the history
    // file on the next start.
    save_cmd_history();
    cmd.out << "Command history cleared.\n";
}

void run_document_search_command(PromptCommand& cmd) {
    // The whole trimmed line is the query, because this row has no prefix form and cmd.arg is
    // empty here.
    const std::vector<ParagraphInfo> hits = DocumentQuery(g_document).search(cmd.line);
    // The setup hint appears only when the line matches nothing in the document. Any hit shows the
    // search results instead.
    if (hits.empty()) {
        cmd.out << "No AI provider configured. Type 'help' for commands.\n"
                << "To add AI: add openai <your-api-key>\n"
                << "For local AI: add ollama llama3.2\n"
                << "For llama.cpp: add tinyllama\n";
        return;
    }
    cmd.out << "Search results (" << hits.size() << " hits):\n\n";
    // At most 10 hits are listed, although the heading counts all of them.
    for (size_t i = 0; i < hits.size() && i < 10; ++i) cmd.out << "[" << (i + 1) << "] " << utf8_display_cut(hits[i].text, 100) << "\n";
}

}  // namespace tivra
