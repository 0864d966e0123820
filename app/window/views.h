// The report views of the AI menu (structure analysis, JSON export, outline, AI settings)
// and the Help menu's boxes. A report shows its text in the prompt panel's output while
// the panel is shown and in a message box otherwise. The *_text functions build the exact
// texts from their inputs, so their wording is tested without a window.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ai/provider_config.h"
#include "app/shell.h"
#include "document/model.h"

namespace tivra {

// The most UTF-16 units of a report a message box shows.
inline constexpr std::size_t kTextResultBoxUnits = 2000;

// A report as its message box shows it: the whole text when it has at most
// kTextResultBoxUnits UTF-16 units, else that many units (never half a surrogate pair)
// followed by "\n\n... (truncated)".
std::string text_result_box_text(const std::string& text);

std::string structure_analysis_text(const Document& doc);
std::string outline_text(const Document& doc);
std::string ai_settings_text(const std::vector<ProviderConfig>& configs, std::size_t active_index);

// Shows a report: into the prompt panel's output, whole and unstyled, while the panel is
// shown; otherwise in a message box with `title`, an OK button and no icon.
void show_text_result(Shell& shell, const std::string& title, const std::string& text);

void show_structure_analysis(Shell& shell);
void show_json_export(Shell& shell);
void show_outline(Shell& shell);
// The configured AI providers (g_ai_manager), the active one marked, and how to add more.
void show_ai_settings(Shell& shell);

// The Help boxes: information icon, OK button.
void show_help_usage(Shell& shell);
void show_help_shortcuts(Shell& shell);
void show_help_commands(Shell& shell);
void show_about(Shell& shell);

}  // namespace tivra
