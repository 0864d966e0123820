// The index and knowledge-base prompt commands: starting, stopping, saving, loading and
// clearing the disk index, its statistics and progress (timer 9001), and the hybrid,
// vector, keyword and graph searches of the indexed knowledge.
#include "app/prompt_commands.h"

namespace tivra {

void run_index_clear_command(PromptCommand& cmd) { not_available_yet(cmd, "index clear"); }
void run_index_stop_command(PromptCommand& cmd) { not_available_yet(cmd, "index stop"); }
void run_index_save_command(PromptCommand& cmd) { not_available_yet(cmd, "index save"); }
void run_index_load_command(PromptCommand& cmd) { not_available_yet(cmd, "index load"); }
void run_index_stats_command(PromptCommand& cmd) { not_available_yet(cmd, "index stats"); }
void run_index_command(PromptCommand& cmd) { not_available_yet(cmd, "index"); }
void run_kb_command(PromptCommand& cmd) { not_available_yet(cmd, "kb"); }
void run_kbv_command(PromptCommand& cmd) { not_available_yet(cmd, "kbv"); }
void run_kbb_command(PromptCommand& cmd) { not_available_yet(cmd, "kbb"); }
void run_kbg_command(PromptCommand& cmd) { not_available_yet(cmd, "kbg"); }

void on_index_progress_timer(Shell&) {}

}  // namespace tivra
