/*
 * Builds the window caption and the status bar line from plain values only, so each text depends
 * on its arguments and not on any window state.
 */
#include "app/window_text.h"

namespace tivra {

std::string file_name_of(std::string_view path) {
    // Only '/' separates folders here: for "a/b.txt" the cut is at 1 and the result is "b.txt",
    // and a path ending in '/' gives an empty name.
    const size_t cut = path.rfind('/');
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string window_title(std::string_view current_path, bool modified, std::string_view app_title) {
    // The "* " mark goes first, so a modified "/x/a.txt" under the app title "T" reads "* a.txt -
    // T".
    std::string title = modified ? "* " : "";
    title += current_path.empty() ? std::string("Untitled") : file_name_of(current_path);
    title += " - ";
    title += app_title;
    return title;
}

std::string status_text(std::size_t paragraphs, std::size_t characters, std::string_view font_face,
                        int font_px, bool can_undo, bool panel_visible) {
    std::string text = "  Paragraphs: " + std::to_string(paragraphs);
    text += "  |  Chars: " + std::to_string(characters);
    text += "  |  Font: ";
    text += font_face;
    text += ' ';
    text += std::to_string(font_px);
    text += "px";
    text += can_undo ? "  |  Ctrl+Z: Undo" : "  |  --";
    text += panel_visible ? "  |  F5: Hide AI" : "  |  F5: AI Prompt";
    return text;
}

}  // namespace tivra
