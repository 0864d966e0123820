// The texts of the Help menu's four boxes. Each is one string whose lines end in CR LF,
// the last one included.
#pragma once

#include <string>

namespace tivra {

const std::string& help_usage_text();      // "Quorvel - How to Use"
const std::string& help_shortcuts_text();  // "Keyboard Shortcuts"
const std::string& help_commands_text();   // "Prompt Commands (60+)"
const std::string& about_text();           // "About Quorvel"

}  // namespace tivra
