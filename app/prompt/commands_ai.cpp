// The AI writing commands (proofread, summarize, translate, keywords, tone, outline
// generation) and the free-text chat with the active provider, all run as prompt workers.
//
// Each command picks its text on the UI thread, refuses an empty one with its own line,
// and starts one worker whose closure holds copies of its texts and a shared reference
// to the provider that was active when the command ran. The worker never reads the
// provider list or any other global, so a list change, a New or the window closing while
// it waits for the provider's reply cannot pull anything from under it.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ai/ai_provider.h"
#include "ai/provider_manager.h"
#include "app/globals.h"
#include "app/prompt/commands.h"
#include "app/prompt/panel.h"
#include "app/prompt/ports.h"
#include "core/text.h"

namespace tivra {
namespace {

constexpr size_t kContextBytes = 6000;      // AI context and tone/outline input
constexpr size_t kChatContextBytes = 4000;  // chat context, heading included
constexpr size_t kShortOutputUnits = 10;    // output this short is no context
constexpr int kAiPollMs = 200;

bool is_blank(std::string_view text) {
    for (const char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    return true;
}

// The first `max_bytes` bytes of `text`, backed off so that no character is split.
std::string cut_on_character(const std::string& text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    return text.substr(0, utf8_floor_boundary(text, max_bytes));
}

// The document's text, or "" when it holds nothing but white space.
std::string document_text() {
    std::string text = g_document.plain_text();
    if (is_blank(text)) text.clear();
    return text;
}

// Asks `provider` with one user message and turns the reply into the result text:
// `tag` + "\n\n" + the reply, or "[Error] " + the provider's error.
std::string ask_provider(const std::shared_ptr<AIProvider>& provider, const std::string& content,
                         const std::string& tag) {
    if (!provider) return "No AI provider.\n";
    const AIResponse reply = provider->chat({ChatMessage{"user", content}});
    if (!reply.ok()) return "[Error] " + reply.error;
    return tag + "\n\n" + reply.content;
}

// Starts the worker of a writing command on `text`, or writes `empty_line` when there is
// no text. The provider is the one active now; without one the worker's result says so.
void start_writing_worker(PromptCommand& cmd, const std::string& text, const char* empty_line,
                          const std::string& caption, std::string instruction, std::string tag) {
    if (text.empty()) {
        cmd.out << empty_line;
        return;
    }
    std::shared_ptr<AIProvider> provider = g_ai_manager->active_provider();
    start_prompt_worker(
        cmd, caption,
        [provider = std::move(provider), content = std::move(instruction) + text, tag = std::move(tag)] {
            return ask_provider(provider, content, tag);
        },
        kAiPollMs);
}

std::string bytes_caption(const std::string& head, const std::string& text) {
    return head + " (" + std::to_string(text.size()) + " bytes)...\n";
}

// A writing command on the AI context whose texts do not depend on its argument.
struct ContextCommand {
    const char* empty_line;
    const char* caption_head;  // followed by the byte count
    const char* instruction;   // followed by the context
    const char* tag;
};

void run_on_ai_context(PromptCommand& cmd, const ContextCommand& command) {
    const std::string text = get_ai_context_text();
    start_writing_worker(cmd, text, command.empty_line, bytes_caption(command.caption_head, text),
                         command.instruction, command.tag);
}

}  // namespace

std::string get_ai_context_text() {
    std::string text;
    if (PromptView* view = prompt_ports().view) {
        std::string shown = view->output_text();
        // Longer than the short-output limit in UTF-16 units, i.e. the first 11 units
        // exist; a tagged result ("[...") and the greeting line are no context.
        if (utf8_to_wide(shown).size() > kShortOutputUnits && shown.front() != '[' && shown != kOutputPlaceholder &&
            !is_blank(shown)) {
            text = std::move(shown);
        }
    }
    if (text.empty()) text = document_text();
    return cut_on_character(text, kContextBytes);
}

std::string chat_context_text(const std::string& document) {
    std::string context = "Current document:\n" + document;
    if (context.size() > kChatContextBytes) context = cut_on_character(context, kChatContextBytes) + "\n...(truncated)";
    return context;
}

void run_proofread_command(PromptCommand& cmd) {
    run_on_ai_context(cmd, {"No content to proofread.\n", "[AI Agent] Proofreading",
                              "다음 텍스트의 맞춤법, 문법, 어색한 표현을 찾아서 교정해주세요.\n"
                              "원본과 수정본을 함께 보여주세요.\n\n",
                              "[Proofread]"});
}

void run_summarize_command(PromptCommand& cmd) {
    run_on_ai_context(cmd, {"No content to summarize.\n", "[AI Agent] Summarizing",
                              "다음 텍스트를 한국어로 간결하게 요약해주세요.\n"
                              "핵심 내용을 3~5개 항목으로 정리해주세요.\n\n",
                              "[Summary]"});
}

void run_translate_command(PromptCommand& cmd) {
    const std::string& language = cmd.arg;
    const std::string text = get_ai_context_text();
    start_writing_worker(cmd, text, "No content to translate.\n", bytes_caption("[Translate] " + language, text),
                         "다음 텍스트를 " + language +
                             "로 번역해주세요.\n"
                             "자연스러운 표현으로 번역하세요. 원문의 형식(줄바꿈, 목록 등)을 유지하세요.\n\n",
                         "[Translate → " + language + "]");
}

void run_keywords_command(PromptCommand& cmd) {
    run_on_ai_context(cmd, {"No content for keyword extraction.\n", "[AI Agent] Extracting keywords",
                              "다음 텍스트에서 핵심 키워드를 10~15개 추출해주세요.\n"
                              "각 키워드에 간단한 설명을 붙여주세요.\n\n",
                              "[Keywords]"});
}

void run_tone_command(PromptCommand& cmd) {
    const std::string& style = cmd.arg;
    start_writing_worker(cmd, cut_on_character(document_text(), kContextBytes), "Document is empty.\n",
                         "[AI Agent] Changing tone to " + style + "...\n",
                         "다음 텍스트의 톤을 '" + style +
                             "'으로 변경해주세요.\n"
                             "내용은 유지하되 문체만 바꿔주세요.\n\n",
                         "[AI Agent - Tone: " + style + "]");
}

void run_outline_generate_command(PromptCommand& cmd) {
    start_writing_worker(cmd, cut_on_character(document_text(), kContextBytes), "Document is empty.\n",
                         "[AI Agent] Generating outline...\n",
                         "다음 문서의 내용을 분석하여 구조화된 개요(목차)를 생성해주세요.\n"
                         "H1, H2, H3 수준으로 계층적으로 작성해주세요.\n\n",
                         "[AI Agent - Outline]");
}

void run_chat_command(PromptCommand& cmd, std::shared_ptr<AIProvider> provider) {
    if (!provider) return;
    const std::string name = provider->name();
    std::string content = chat_context_text(g_document.plain_text()) + "\n\nUser request: " + cmd.line;
    start_prompt_worker(
        cmd, "[" + name + "] Thinking...\n",
        [provider = std::move(provider), content = std::move(content), tag = "[" + name + "]"] {
            return ask_provider(provider, content, tag);
        },
        kAiPollMs);
}

}  // namespace tivra
