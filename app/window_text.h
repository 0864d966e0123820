// Texts the main window shows about its state: the caption and the status bar line.
// Pure functions so that their exact wording is tested without a window.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tivra {

// The part of a path after its last slash; the whole path when it holds none. A backslash
// is an ordinary character of a file name.
std::string file_name_of(std::string_view path);

// "Untitled - <app>" without a path, "<file name> - <app>" with one, and "* " in front
// while the document has unsaved changes.
std::string window_title(std::string_view current_path, bool modified, std::string_view app_title);

// The status bar line: paragraph count, character count (UTF-8 bytes of the paragraphs'
// text), font face and pixel size, the undo hint and the prompt panel hint.
std::string status_text(std::size_t paragraphs, std::size_t characters, std::string_view font_face,
                        int font_px, bool can_undo, bool panel_visible);

}  // namespace tivra
