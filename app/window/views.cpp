/*
 * Builds plain-text reports from the open document and the AI provider list, and shows them.
 * show_text_result puts a report in the prompt panel's output whole when the panel is shown.
 * Otherwise it shows the report in a message box, cut to a fixed number of UTF-16 units. Help and
 * about texts always go to an information box, never to the panel.
 */
#include "app/window/views.h"

#include <map>

#include "ai/provider_manager.h"
#include "app/globals.h"
#include "app/help_texts.h"
#include "app/prompt/ports.h"
#include "core/text.h"
#include "document/query.h"

namespace tivra {
namespace {

// The name a paragraph counts under in the structure analysis.
const char* structure_group(StructureType type) {
    // Types with no case of their own share the single "Other" count.
    switch (type) {
        case StructureType::Heading1:
            return "Heading 1";
        case StructureType::Heading2:
            return "Heading 2";
        case StructureType::Heading3:
            return "Heading 3";
        case StructureType::Body:
            return "Body";
        case StructureType::ListItem:
            return "List Item";
        case StructureType::CodeBlock:
            return "Code Block";
        default:
            return "Other";
    }
}

void show_help_box(Shell& shell, const std::string& title, const std::string& text) {
    shell.dialogs().message_box(title, text, MessageIcon::Information, MessageButtons::Ok);
}

}  // namespace

// The length is measured in UTF-16 units, not bytes. Text within kTextResultBoxUnits is returned
// as it is. Longer text is cut to that many units and given a truncation note.
std::string text_result_box_text(const std::string& text) {
    const std::u16string wide = utf8_to_wide(text);
    if (wide.size() <= kTextResultBoxUnits) return text;
    size_t keep = kTextResultBoxUnits;
    // A high surrogate as the last kept unit would split a pair, so the cut moves back one unit.
    // With a limit of 4 and a pair starting at unit 4, 3 units are kept.
    if (wide[keep - 1] >= 0xD800 && wide[keep - 1] <= 0xDBFF) --keep;
    return wide_to_utf8(std::u16string_view(wide).substr(0, keep)) + "\n\n... (truncated)";
}

std::string structure_analysis_text(const Document& doc) {
    const DocumentQuery query(doc);
    const StructureStats stats = query.stats();
    const DocumentMeta& meta = doc.metadata();
    std::string text = "=== Document Structure Analysis ===\n\n";
    text += "Title: " + meta.title + "\n";
    text += "Author: " + meta.author + "\n";
    text += "Language: " + meta.language + "\n\n";
    text += "--- Statistics ---\n";
    text += "Sections: " + std::to_string(stats.sections) + "\n";
    text += "Paragraphs: " + std::to_string(stats.paragraphs) + "\n";
    text += "  Headings: " + std::to_string(stats.headings) + "\n";
    text += "  Body: " + std::to_string(stats.body) + "\n";
    text += "Runs: " + std::to_string(stats.runs) + "\n";
    text += "Characters: " + std::to_string(stats.characters) + "\n\n";
    text += "--- Structure Types ---\n";
    std::map<std::string, uint64_t> groups;  // byte order of the names
    // Only groups that some paragraph falls into get a line. Two Heading1 paragraphs and one
    // ListItem give "Heading 1: 2" and then "List Item: 1".
    for (const ParagraphInfo& para : query.all()) ++groups[structure_group(para.type)];
    for (const auto& [name, count] : groups) text += "  " + name + ": " + std::to_string(count) + "\n";
    return text;
}

// Each heading becomes "H<level>: <text>". It is indented two spaces per level below 1, so a
// level-3 heading starts with four spaces.
std::string outline_text(const Document& doc) {
    const std::vector<ParagraphInfo> headings = DocumentQuery(doc).headings();
    std::string text = "=== Document Outline ===\n\n";
    if (headings.empty()) text += "(No headings found. Use heading structure types.)\n";
    for (const ParagraphInfo& heading : headings) {
        // The guard skips levels 0 and 1. Level 1 needs no indent, and at level 0 the unsigned
        // subtraction would wrap to a huge count.
        if (heading.outline_level > 1) text.append(2 * (heading.outline_level - 1u), ' ');
        text += 'H';
        text += std::to_string(heading.outline_level);
        text += ": " + heading.text + "\n";
    }
    return text;
}

// The provider at active_index gets "[*]" and all others get "[ ]". An index past the end marks
// none of them.
std::string ai_settings_text(const std::vector<ProviderConfig>& configs, std::size_t active_index) {
    std::string text = "=== AI Provider Settings ===\n\nCurrent providers:\n";
    for (size_t i = 0; i < configs.size(); ++i) {
        text += i == active_index ? "  [*] " : "  [ ] ";
        text += configs[i].name + " (" + configs[i].model + ")\n";
    }
    if (configs.empty()) text += "  (none configured)\n";
    text +=
        "\nUse prompt commands to add providers:\n"
        "  add openai <api_key> [model]\n"
        "  add claude <api_key> [model]\n"
        "  add gemini <api_key> [model]\n"
        "  add ollama [model] [endpoint]\n"
        "  add tinyllama [model_path] [endpoint]\n"
        "  use <index>  - Switch active provider\n";
    return text;
}

// Only the box path truncates, because the panel takes the full text.
void show_text_result(Shell& shell, const std::string& title, const std::string& text) {
    // The panel's view exists exactly while the panel is shown.
    if (PromptView* view = prompt_ports().view) {
        view->set_output_text(text);
        return;
    }
    shell.dialogs().message_box(title, text_result_box_text(text), MessageIcon::None, MessageButtons::Ok);
}

// Each report view renders from the current globals at the moment it is chosen, then goes through
// show_text_result.
void show_structure_analysis(Shell& shell) {
    show_text_result(shell, "Structure Analysis", structure_analysis_text(g_document));
}

void show_json_export(Shell& shell) {
    show_text_result(shell, "JSON Export", DocumentQuery(g_document).to_json());
}

void show_outline(Shell& shell) {
    show_text_result(shell, "Outline", outline_text(g_document));
}

void show_ai_settings(Shell& shell) {
    show_text_result(shell, "AI Settings", ai_settings_text(g_ai_manager->configs(), g_ai_manager->active_index()));
}

// Help texts skip the panel and always appear in an information box with an OK button.
void show_help_usage(Shell& shell) {
    show_help_box(shell, "Quorvel - How to Use", help_usage_text());
}

void show_help_shortcuts(Shell& shell) {
    show_help_box(shell, "Keyboard Shortcuts", help_shortcuts_text());
}

void show_help_commands(Shell& shell) {
    show_help_box(shell, "Prompt Commands (60+)", help_commands_text());
}

void show_about(Shell& shell) {
    show_help_box(shell, "About Quorvel", about_text());
}

}  // namespace tivra
