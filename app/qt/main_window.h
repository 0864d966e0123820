// The main window: menu bar, the self-painted editor as its client area, the caption,
// the close question. It is the Shell the program's logic talks to; its dialogs and its
// document files can be replaced (tests answer the dialogs and fail saves on purpose).
#pragma once

#include <QMainWindow>
#include <QTimer>
#include <QPointer>
#include <memory>

#include "app/document_files.h"
#include "app/shell.h"

namespace tivra {

class EditorWidget;
class PromptPanelWidget;
class WindowTimers;
class FindWindow;

class MainWindow : public QMainWindow, public Shell {
    Q_OBJECT

public:
    MainWindow();
    ~MainWindow() override;

    EditorWidget* editor() const { return editor_; }
    // The prompt panel while it is shown, else null.
    PromptPanelWidget* prompt_panel() const { return panel_; }
    // The open Find & Replace window; null when it is not open.
    FindWindow* find_window() const;
    DocumentFiles& document_files() { return *files_; }
    void set_dialogs(std::unique_ptr<Dialogs> dialogs) { dialogs_ = std::move(dialogs); }
    void set_document_files(std::unique_ptr<DocumentFiles> files) { files_ = std::move(files); }

    // Runs the command with this id as the menu does.
    void run_command(int id);

    // Shell
    Dialogs& dialogs() override { return *dialogs_; }
    void set_title(const std::string& title) override;
    void repaint() override;
    std::optional<std::string> clipboard_text() override;
    void set_clipboard_text(const std::string& text) override;
    void show_find_replace() override;
    void close_window() override;
    // Clipboard files and images and the prompt panel: main_window_prompt.cpp.
    bool clipboard_has_text() override;
    std::vector<std::string> clipboard_file_paths() override;
    std::optional<std::vector<uint8_t>> clipboard_image_dib() override;
    void create_prompt_panel() override;
    void destroy_prompt_panel() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void build_menu();
    // Timers 9001 and 9002 and the end of prompt workers (main_window_prompt.cpp).
    void install_prompt_timers();
    void end_prompt_work();

    EditorWidget* editor_;
    std::unique_ptr<Dialogs> dialogs_;
    std::unique_ptr<DocumentFiles> files_;
    QPointer<FindWindow> find_window_;
    bool close_confirmed_ = false;
    bool destroyed_ = false;
    PromptPanelWidget* panel_ = nullptr;
    std::unique_ptr<WindowTimers> timers_;
};

// Maps the font names the program stores ("Malgun Gothic", "Segoe UI", "Consolas") onto
// installed fonts with the same scripts.
void install_font_substitutions();

}  // namespace tivra
