/*
 * Builds the Help menu's four texts once, as namespace-scope strings initialised with the
 * program's statics. It hands them out by const reference, so callers never copy or rebuild them,
 * and the references stay valid for the whole run.
 */
#include "app/help_texts.h"

#include <initializer_list>

namespace tivra {
namespace {

// Appends CR LF after every line, the last one too. An empty entry yields a bare CR LF, so {"a",
// ""} becomes "a\r\n\r\n", and an empty list gives an empty string.
std::string join_lines(std::initializer_list<const char*> lines) {
    std::string text;
    for (const char* line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

// The usage overview is grouped under headings. Each empty entry becomes a blank line between
// groups, and entries under a heading carry two leading spaces of indent.
const std::string kHelpUsage = join_lines({
    "=== Quorvel v1.0 ===",
    "",
    "■ Basic Editing",
    "  Type text, Enter=new paragraph, Backspace=delete",
    "  Ctrl+S/O/N: Save/Open/New | Ctrl+Z/Y: Undo/Redo",
    "  Ctrl+C/V/X: Copy/Paste/Cut | Ctrl+A: Select All",
    "  Ctrl+F/H: Find / Find & Replace | F3: Find Next",
    "",
    "■ AI Prompt Panel (F5)",
    "  F5 toggles full-screen AI panel",
    "  Type commands or natural language, press Enter",
    "  ↑/↓ arrows: browse command history",
    "  AI provider selector combo box at bottom",
    "",
    "■ AI Providers (auto-detected)",
    "  Offline: Ollama (EXAONE, qwen2.5, gemma3)",
    "  Online: add openai/claude/gemini <key>",
    "",
    "■ AI Agent",
    "  proofread/교정: Spellcheck & grammar",
    "  summarize/요약: Document summary",
    "  translate/번역 <lang>: Translation",
    "  keywords/키워드: Keyword extraction",
    "  tone/톤 <style>: Change writing tone",
    "  outline generate/개요 생성: Auto outline",
    "",
    "■ Search (RAG 2.0 + GraphRAG)",
    "  kb <query>: Hybrid search (BM25+vector)",
    "  kbg <query>: GraphRAG (entity expansion)",
    "  kbb/kbv <query>: BM25/vector only",
    "",
    "■ Multimodal",
    "  image <path>: Analyze image with AI vision",
    "",
    "■ Indexing (GPU)",
    "  index <paths>: Start | index stop/clear/save/load",
    "  Embedding server: python3 tools/embedding_server/server.py",
});

// The shortcut list names Ctrl+F and Ctrl+H with the same action. Copy and Cut name the paragraph
// because the editor's copy and cut act on the caret's paragraph, not on a selection. Key columns
// are lined up with plain spaces.
const std::string kHelpShortcuts = join_lines({
    "=== Keyboard Shortcuts ===",
    "",
    "--- File ---",
    "  Ctrl+N     New document",
    "  Ctrl+O     Open file",
    "  Ctrl+S     Save file",
    "",
    "--- Edit ---",
    "  Ctrl+Z     Undo",
    "  Ctrl+Y     Redo",
    "  Ctrl+C     Copy paragraph",
    "  Ctrl+V     Paste text",
    "  Ctrl+X     Cut paragraph",
    "  Ctrl+A     Select all",
    "  Ctrl+F     Find & Replace",
    "  Ctrl+H     Find & Replace",
    "  F3           Find next",
    "  Backspace  Delete backward",
    "  Enter        New paragraph",
    "",
    "--- AI ---",
    "  F5           Toggle AI Prompt Panel",
    "  Enter        Execute command (in prompt)",
    "  ↑ / ↓       Browse command history",
});

// The prompt command reference lists several commands with an English and a Korean name on one
// line. Column gaps are plain spaces, and the sections follow the same grouping as the usage text.
const std::string kHelpCommands = join_lines({
    "=== Prompt Commands (60+) ===",
    "",
    "--- Document ---",
    "  stats / outline / json / text",
    "  find <query> / context <s> <p>",
    "",
    "--- AI Agent ---",
    "  proofread / 교정          Spellcheck",
    "  summarize / 요약          Summary",
    "  translate / 번역 <lang>  Translate",
    "  keywords / 키워드      Keywords",
    "  tone / 톤 <style>            Tone change",
    "  outline generate               Auto outline",
    "",
    "--- Search (RAG 2.0 + GraphRAG) ---",
    "  kb <query>       Hybrid (BM25+vector)",
    "  kbg <query>     GraphRAG (entity expand)",
    "  kbb <query>     BM25 keyword only",
    "  kbv <query>     Vector only",
    "",
    "--- Multimodal ---",
    "  image <path>    AI vision analysis",
    "",
    "--- Indexing (GPU) ---",
    "  index <paths> / index stop / clear",
    "  index save / load / stats",
    "",
    "--- AI Providers ---",
    "  add openai/claude/gemini/ollama",
    "  providers / use <n>",
    "",
    "--- Files ---",
    "  load/ls/web/fetch <path/url>",
    "",
    "--- Other ---",
    "  history / history clear / help",
    "  ↑/↓ arrows for history",
});

// The About box text is a feature summary grouped under headings in the same layout as the usage
// text, with blank entries separating the groups.
const std::string kAbout = join_lines({
    "=== Quorvel v1.0 ===",
    "AI-native word processor with its own B+Tree database",
    "",
    "■ Core",
    "  B+Tree storage: write-ahead log, transactions,",
    "  page checksums and mirror pages",
    "  Korean input, clipboard, Find & Replace, Undo/Redo",
    "",
    "■ AI",
    "  Hybrid search (BM25 + vector), GraphRAG entity search",
    "  AI agent: proofread, summarize, translate, keywords, tone",
    "  Image analysis with AI vision",
    "  Local models through Ollama, indexing on the GPU",
    "  Text extraction: PDF, HWP, Markdown, DOCX",
    "",
    "■ Security",
    "  API keys sealed per user, never stored in clear",
    "  TLS 1.2 and later, certificates verified",
    "  Locked document files, full offline use",
    "",
    "■ Build",
    "  C++20, Qt 6 Widgets, CMake and Ninja, Linux",
});

}  // namespace

// Every accessor returns the same object on every call; none of the texts is changed after it is
// built.
const std::string& help_usage_text() {
    return kHelpUsage;
}

const std::string& help_shortcuts_text() {
    return kHelpShortcuts;
}

const std::string& help_commands_text() {
    return kHelpCommands;
}

const std::string& about_text() {
    return kAbout;
}

}  // namespace tivra
