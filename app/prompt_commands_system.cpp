// The provider, web, file and system prompt commands: web search and fetch, loading and
// listing files, adding, choosing and listing AI providers, the GPU and embedding-service
// status and start, and the search keys.
#include "app/prompt_commands.h"

namespace tivra {

void run_web_command(PromptCommand& cmd) { not_available_yet(cmd, "web"); }
void run_fetch_command(PromptCommand& cmd) { not_available_yet(cmd, "fetch"); }
void run_load_command(PromptCommand& cmd) { not_available_yet(cmd, "load"); }
void run_ls_command(PromptCommand& cmd) { not_available_yet(cmd, "ls"); }
void run_add_openai_command(PromptCommand& cmd) { not_available_yet(cmd, "add openai"); }
void run_add_claude_command(PromptCommand& cmd) { not_available_yet(cmd, "add claude"); }
void run_add_gemini_command(PromptCommand& cmd) { not_available_yet(cmd, "add gemini"); }
void run_add_ollama_command(PromptCommand& cmd) { not_available_yet(cmd, "add ollama"); }
void run_add_tinyllama_command(PromptCommand& cmd) { not_available_yet(cmd, "add tinyllama"); }
void run_use_command(PromptCommand& cmd) { not_available_yet(cmd, "use"); }
void run_providers_command(PromptCommand& cmd) { not_available_yet(cmd, "providers"); }
void run_gpu_start_command(PromptCommand& cmd) { not_available_yet(cmd, "gpu start"); }
void run_gpu_status_command(PromptCommand& cmd) { not_available_yet(cmd, "gpu"); }
void run_set_google_command(PromptCommand& cmd) { not_available_yet(cmd, "set google"); }
void run_set_bing_command(PromptCommand& cmd) { not_available_yet(cmd, "set bing"); }

}  // namespace tivra
