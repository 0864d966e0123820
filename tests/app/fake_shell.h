// A Shell and Dialogs for tests: records captions, repaints, message boxes and clipboard
// writes, and answers questions and file dialogs from scripted queues.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/document_files.h"
#include "app/prompt/ports.h"
#include "app/shell.h"

namespace tivra {

// One message box as it was asked for, kept whole so a test can check its title, text, icon and
// buttons after the fact.
struct RecordedBox {
    std::string title;
    std::string text;
    MessageIcon icon;
    MessageButtons buttons;
};

class FakeDialogs : public Dialogs {
public:
    MessageAnswer message_box(const std::string& title, const std::string& text, MessageIcon icon,
                              MessageButtons buttons) override {
        // The box is recorded before it is answered, so unanswered and scripted boxes appear in
        // `boxes` alike.
        boxes.push_back({title, text, icon, buttons});
        // Unscripted, a box is answered as Escape answers it.
        if (answers.empty()) {
            // With no script, an Ok box gives Ok, a YesNoCancel box gives Cancel, and any other
            // button set gives No. A scripted answer is taken from the front of the queue whatever
            // buttons the box shows.
            if (buttons == MessageButtons::Ok) return MessageAnswer::Ok;
            return buttons == MessageButtons::YesNoCancel ? MessageAnswer::Cancel : MessageAnswer::No;
        }
        const MessageAnswer answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::optional<std::string> save_document_path() override {
        // The counter rises even when the queue is empty, so a test can tell a dialog that was
        // shown and cancelled from one never shown.
        ++save_dialogs;
        return next(save_paths);
    }
    std::optional<std::string> open_document_path() override {
        ++open_dialogs;
        return next(open_paths);
    }
    std::optional<FontChoice> choose_font(const FontChoice& initial) override {
        // The starting font is recorded before the queue is consulted. An empty queue and an empty
        // entry both give nullopt.
        font_requests.push_back(initial);
        if (font_answers.empty()) return std::nullopt;
        const std::optional<FontChoice> answer = font_answers.front();
        font_answers.pop_front();
        return answer;
    }
    std::optional<std::string> open_image_path() override {
        ++image_dialogs;
        return next(image_paths);
    }

    std::deque<MessageAnswer> answers;
    std::deque<std::optional<std::string>> save_paths;  // an empty entry is a cancel
    std::deque<std::optional<std::string>> open_paths;
    std::deque<std::optional<FontChoice>> font_answers;  // an empty entry is a cancel
    std::deque<std::optional<std::string>> image_paths;
    std::vector<RecordedBox> boxes;
    std::vector<FontChoice> font_requests;  // the chooser's starting fonts
    int save_dialogs = 0;
    int open_dialogs = 0;
    int image_dialogs = 0;

private:
    // Shared by the save, open and image dialogs: an empty queue yields nullopt, the same as a
    // scripted cancel.
    static std::optional<std::string> next(std::deque<std::optional<std::string>>& queue) {
        if (queue.empty()) return std::nullopt;
        std::optional<std::string> value = queue.front();
        queue.pop_front();
        return value;
    }
};

class FakeShell : public Shell {
public:
    Dialogs& dialogs() override { return fake_dialogs; }
    void set_title(const std::string& t) override { title = t; }
    void repaint() override { ++repaints; }
    // The clipboard is a plain optional: reset means no text, while an empty string still counts
    // as text for clipboard_has_text.
    std::optional<std::string> clipboard_text() override { return clipboard; }
    void set_clipboard_text(const std::string& text) override { clipboard = text; }
    void close_window() override { ++closes; }
    void show_find_replace() override { ++find_windows; }
    bool clipboard_has_text() override { return clipboard.has_value(); }
    std::vector<std::string> clipboard_file_paths() override { return clipboard_files; }
    std::optional<std::vector<uint8_t>> clipboard_image_dib() override { return clipboard_image; }
    // The panel's widgets: the test's view (prompt/fixture.h) is installed while shown.
    void create_prompt_panel() override {
        // Installs whatever panel_view holds; if the test set none, the prompt ports keep a null
        // view.
        ++panel_creates;
        prompt_ports().view = panel_view;
    }
    void destroy_prompt_panel() override {
        ++panel_destroys;
        prompt_ports().view = nullptr;
    }

    FakeDialogs fake_dialogs;
    std::string title;
    std::optional<std::string> clipboard;
    std::vector<std::string> clipboard_files;
    std::optional<std::vector<uint8_t>> clipboard_image;
    PromptView* panel_view = nullptr;  // installed by create_prompt_panel
    int panel_creates = 0;
    int panel_destroys = 0;
    int repaints = 0;
    int closes = 0;
    int find_windows = 0;
};

// Document files kept in memory, failing at a chosen step for chosen paths. Each save makes a new
// file (a new inode) with new content (a new version); a file is known by both.
class MemoryDocumentFiles : public DocumentFiles {
public:
    Status save(const std::string& path, const Document& doc, FileStep& failed_step,
                const TargetCheck& check_target = {},
                std::unique_ptr<KnownFile>* written = nullptr) override {
        // Every call is counted, including ones that then fail.
        ++saves;
        // A path in `fail` fails before the target check and before anything is stored: the Open
        // step gives an I/O error, and any other step gives a record-size error.
        if (auto it = fail.find(path); it != fail.end()) {
            failed_step = it->second;
            if (failed_step == FileStep::Open)
                return Failure(Error(ErrorCode::IoError,
                                     "Failed to open file: " + path + ": No such file or directory"));
            return Failure(Error(ErrorCode::BufferTooSmall, "Record too large"));
        }
        // The target check runs only when the name already holds a file; its failure is reported
        // as the Transfer step and leaves the stored document untouched.
        if (files.contains(path) && check_target) {
            if (Status checked = check_target(); !checked) {
                failed_step = FileStep::Transfer;
                return checked;
            }
        }
        files[path] = doc;
        // Both counters advance on every save, so a second save of any path gets inode 2 and
        // version 2 after inode 1 and version 1.
        made[path] = Made{++last_inode, ++last_version};
        if (written) *written = std::make_unique<MemoryFile>(*this, made[path]);
        return Status();
    }
    Result<Document> load(const std::string& path, FileStep& failed_step,
                          std::unique_ptr<KnownFile>* read = nullptr) override {
        // Load consults `fail` first and reports whichever step was scripted there, always as
        // corruption; a name never saved fails at Open.
        if (auto it = fail.find(path); it != fail.end()) {
            failed_step = it->second;
            return Failure(Error(ErrorCode::Corrupted, "Corrupted tree page"));
        }
        auto it = files.find(path);
        if (it == files.end()) {
            failed_step = FileStep::Open;
            return Failure(Error(ErrorCode::IoError, "Failed to open file: " + path));
        }
        if (read) *read = std::make_unique<MemoryFile>(*this, made[path]);
        return Document(it->second);
    }

    // The file under a name: which file (inode) with which content (version).
    struct Made {
        uint64_t inode = 0;
        uint64_t version = 0;
    };

    std::map<std::string, Document> files;
    // Keyed by path, like `files`; the two maps gain an entry together on each successful save.
    std::map<std::string, Made> made;
    uint64_t last_inode = 0;
    uint64_t last_version = 0;
    std::map<std::string, FileStep> fail;
    int saves = 0;
    std::function<void()> after_look;  // runs after each look at a name

private:
    class MemoryFile final : public KnownFile {
    public:
        // Keeps the inode and version the name held when this handle was made by a save or load.
        MemoryFile(MemoryDocumentFiles& files, Made made) : files_(files), made_(made) {}
        Result<Look> look(const std::string& path) override {
            Look look{NameHolds::Nothing, nullptr};
            if (files_.files.contains(path)) {
                const Made now = files_.made[path];
                // The same version means the name still holds what this handle saw. The same inode
                // with a new version is Changed; anything else is Other. For example, handle {1,1}
                // against a stored {1,2} is Changed, and against {2,2} it is Other.
                look.holds = now.version == made_.version ? NameHolds::Same
                             : now.inode == made_.inode   ? NameHolds::Changed
                                                          : NameHolds::Other;
                // For anything but Same, the result carries a handle for what the name holds now,
                // so later looks compare against that file.
                if (look.holds != NameHolds::Same) look.found = std::make_unique<MemoryFile>(files_, now);
            }
            // Runs even when the name holds nothing, letting a test change the files between two
            // looks.
            if (files_.after_look) files_.after_look();
            return look;
        }

    private:
        MemoryDocumentFiles& files_;
        Made made_;
    };
};

}  // namespace tivra
