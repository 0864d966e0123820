// The program's own folder and the paths of files kept beside the program ("logs/..." and
// "ai_config.ini"). The folder is the one holding /proc/self/exe; nothing here creates folders.
#pragma once

#include <string>

namespace tivra {

// The folder of the running executable without a trailing slash; "." when it cannot be read.
std::string get_exe_dir();

// The program's folder, "/", then `relative`. The folder is found once, on the first call
// (safe against concurrent first calls), and reused for the rest of the run.
std::string app_path(const std::string& relative);

// Test hook: makes app_path use `dir` instead of the program's folder; an empty string
// returns to the program's folder.
void set_app_dir_for_testing(const std::string& dir);

}  // namespace tivra
