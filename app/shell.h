// The ports through which the program's logic reaches the window system: message boxes
// and file dialogs (Dialogs), and the main window's caption, repaint, clipboard and
// closing (Shell). The Qt shell implements them with widgets; tests pass fakes that
// record the calls and answer the questions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tivra {

enum class MessageIcon { None, Information, Question, Warning, Error };
// YesNoDefaultNo: No is the default button (Enter) and Escape's answer, for a question whose Yes
// loses something.
enum class MessageButtons { Ok, YesNo, YesNoDefaultNo, YesNoCancel };
enum class MessageAnswer { Ok, Yes, No, Cancel };

// The editor's display font as the font chooser shows and returns it: the face name in
// UTF-8 and the character height in pixels (not the cell height).
struct FontChoice {
    std::string face;
    int px = 16;
    bool bold = false;
    bool italic = false;

    friend bool operator==(const FontChoice&, const FontChoice&) = default;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;

    // A modal message box owned by the main window. Texts are plain text, never markup.
    virtual MessageAnswer message_box(const std::string& title, const std::string& text, MessageIcon icon,
                                      MessageButtons buttons) = 0;

    // The Save dialog for documents: asks before overwriting, adds ".vrld" to a name
    // without extension. Empty when the user cancels. Paths are UTF-8.
    virtual std::optional<std::string> save_document_path() = 0;

    // The Open dialog for documents; the chosen file exists. Empty when the user cancels.
    virtual std::optional<std::string> open_document_path() = 0;

    // The font chooser, started from `initial`. Empty when the user cancels.
    virtual std::optional<FontChoice> choose_font(const FontChoice& initial) = 0;

    // The Open dialog for images (AI > Image Analysis): filter "Images" (png, jpg, jpeg,
    // bmp, gif, webp, tiff) and "All Files". Empty when the user cancels.
    virtual std::optional<std::string> open_image_path() = 0;
};

class Shell {
public:
    virtual ~Shell() = default;

    virtual Dialogs& dialogs() = 0;
    virtual void set_title(const std::string& title) = 0;
    virtual void repaint() = 0;

    // The clipboard's text; empty when it holds none.
    virtual std::optional<std::string> clipboard_text() = 0;
    virtual void set_clipboard_text(const std::string& text) = 0;
    // Whether the clipboard holds text.
    virtual bool clipboard_has_text() = 0;
    // The local files named by the clipboard's file list (UTF-8 paths), first one first.
    virtual std::vector<std::string> clipboard_file_paths() = 0;
    // The clipboard's image as a device-independent bitmap block: a 40-byte
    // BITMAPINFOHEADER, its colour table and the pixel rows. Empty when it holds none.
    virtual std::optional<std::vector<uint8_t>> clipboard_image_dib() = 0;

    // Creates the prompt panel's widgets and installs them as prompt_ports().view, or
    // removes them and clears the view. Callers use toggle_prompt_panel (app/prompt/panel.h),
    // which keeps g_panel_visible and the panel's content in step.
    virtual void create_prompt_panel() = 0;
    virtual void destroy_prompt_panel() = 0;

    // Opens the modeless Find & Replace window, or focuses it when it is already open.
    virtual void show_find_replace() = 0;

    // Ends the program's window (the caller has already asked what had to be asked).
    virtual void close_window() = 0;
};

}  // namespace tivra
