// Image description by the local model server, and the two ways files reach the prompt:
// files dropped on the window and images pasted while the panel is shown.
#include "app/prompt_commands.h"

namespace tivra {

void run_image_command_row(PromptCommand& cmd) { not_available_yet(cmd, "image"); }
void run_image_command(Shell&, const std::string&) {}
void on_files_dropped(Shell&, const std::vector<std::string>&) {}
bool paste_image_into_prompt(Shell&) { return false; }

}  // namespace tivra
