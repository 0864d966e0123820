// The AI writing commands (proofread, summarize, translate, keywords, tone, outline
// generation) and the free-text chat with the active provider, all run as prompt workers.
#include "app/prompt_commands.h"

namespace tivra {

void run_proofread_command(PromptCommand& cmd) { not_available_yet(cmd, "proofread"); }
void run_summarize_command(PromptCommand& cmd) { not_available_yet(cmd, "summarize"); }
void run_translate_command(PromptCommand& cmd) { not_available_yet(cmd, "translate"); }
void run_keywords_command(PromptCommand& cmd) { not_available_yet(cmd, "keywords"); }
void run_tone_command(PromptCommand& cmd) { not_available_yet(cmd, "tone"); }
void run_outline_generate_command(PromptCommand& cmd) { not_available_yet(cmd, "outline generate"); }
void run_chat_command(PromptCommand& cmd, std::shared_ptr<AIProvider>) { not_available_yet(cmd, "chat"); }

}  // namespace tivra
