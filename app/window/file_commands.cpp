#include "app/window/file_commands.h"

#include <optional>
#include <string_view>
#include <utility>

#include "app/editor.h"
#include "app/globals.h"
#include "app/window/session.h"
#include "core/file.h"

namespace tivra {
namespace {

// Why the document at `path` could not be opened, read or created, from the error the store
// returned ("Not a regular file: <file>", "<file>: Corrupted page", ...). The store's generic
// "Failed to open file: " lead is dropped, as the box says that already. The store names `file`,
// the file `path` leads to when it is a symbolic link; a reason that names no file is given that
// same file in front, so the box names the file once, and always the same one, whichever name
// opened it.
std::string open_failure_reason(const std::string& path, const std::string& file, const Error& error) {
    static constexpr std::string_view kLead = "Failed to open file: ";
    std::string_view reason = error.message;
    if (reason.starts_with(kLead)) reason.remove_prefix(kLead.size());
    if (reason.find(file) != std::string_view::npos || reason.find(path) != std::string_view::npos)
        return std::string(reason);
    return file + ": " + std::string(reason);
}

// The file `path` holds now as the window records it; a file that cannot be looked at is
// recorded as none, which a later Save takes for another file under the name.
std::optional<FileIdentity> identity_now(DocumentFiles& files, const std::string& path) {
    Result<std::optional<FileIdentity>> now = files.identity(path);
    return now ? *now : std::nullopt;
}

// Why a save failed, or may not go on: the step it failed at and the error.
struct SaveRefusal {
    FileStep step;
    Error error;
};

// Why Save may not write the document over its own file at `path`: the name holds another file
// by now (one moved there, or a save from another window, which writes a new file), or the file
// was changed since the window opened or last saved it. Empty when the name holds that file as it
// was, or no file at all (it was removed: the save makes it anew).
std::optional<SaveRefusal> why_not_replace(DocumentFiles& files, const std::string& path) {
    const Result<std::optional<FileIdentity>> now = files.identity(path);
    if (!now) return SaveRefusal{FileStep::Open, now.error()};
    if (!now->has_value()) return std::nullopt;
    const FileIdentity& found = **now;
    const std::string file = files.file_named(path);
    if (!g_current_file || found.device != g_current_file->device || found.inode != g_current_file->inode)
        return SaveRefusal{FileStep::Transfer, Error(ErrorCode::IoError, file + ": " + reason_text(kFileReplaced))};
    if (found != *g_current_file) {
        return SaveRefusal{FileStep::Transfer,
                           Error(ErrorCode::IoError, file + ": the file was changed since it was opened")};
    }
    return std::nullopt;
}

// Either box says why: a document or folder that may not be written, a file another program
// holds or made, a damaged log.
void show_save_error(Shell& shell, DocumentFiles& files, const std::string& path, const SaveRefusal& refusal) {
    const std::string text = refusal.step == FileStep::Open
                                 ? "Failed to create file.\n" +
                                       open_failure_reason(path, files.file_named(path), refusal.error)
                                 : "Save failed: " + refusal.error.message;
    shell.dialogs().message_box("Save Error", text, MessageIcon::Error, MessageButtons::Ok);
}

}  // namespace

bool save_document_file(Shell& shell, DocumentFiles& files, bool save_as) {
    std::string path = g_current_path;
    TargetCheck still_its_file;
    if (path.empty() || save_as) {
        // The dialog asks before it names a file that exists: that file may be replaced.
        std::optional<std::string> chosen = shell.dialogs().save_document_path();
        if (!chosen) return false;
        path = std::move(*chosen);
    } else {
        if (const std::optional<SaveRefusal> refusal = why_not_replace(files, path)) {
            show_save_error(shell, files, path, *refusal);
            return false;
        }
        // Looked at again once the save holds the file's lock: a save from another window
        // between this look and the lock is refused as well.
        still_its_file = [&files, &path]() -> Status {
            if (const std::optional<SaveRefusal> refusal = why_not_replace(files, path))
                return Failure(refusal->error);
            return Status();
        };
    }
    FileStep failed_step = FileStep::Open;
    const Status saved = files.save(path, g_document, failed_step, still_its_file);
    if (!saved) {
        show_save_error(shell, files, path, SaveRefusal{failed_step, saved.error()});
        return false;
    }
    g_current_file = identity_now(files, path);
    g_current_path = path;
    g_modified = false;
    update_window_title(shell);
    return true;
}

void open_document_file(Shell& shell, DocumentFiles& files) {
    if (!confirm_discard_changes(shell, files)) return;
    std::optional<std::string> path = shell.dialogs().open_document_path();
    if (!path) return;
    FileStep failed_step = FileStep::Open;
    Result<Document> loaded = files.load(*path, failed_step);
    if (!loaded) {
        // A document that opened but could not be read (a damaged page, say) fails in the same
        // form as one that did not open.
        const std::string text =
            "Failed to open file.\n" + open_failure_reason(*path, files.file_named(*path), loaded.error());
        shell.dialogs().message_box("Open Error", text, MessageIcon::Error, MessageButtons::Ok);
        return;
    }
    g_document = std::move(*loaded);
    g_current_file = identity_now(files, *path);
    g_current_path = std::move(*path);
    g_modified = false;
    g_edit_history.clear();
    // Search hits named paragraphs of the previous document.
    g_find_hits.clear();
    g_find_index = -1;
    if (g_document.section_count() > 0 && !g_document.section_at(0).paragraphs.empty()) {
        const Section& first = g_document.section_at(0);
        g_cursor.set(Position{first.id, first.paragraphs.front().id, 0, 0});
    }
    update_window_title(shell);
    shell.repaint();
}

bool confirm_discard_changes(Shell& shell, DocumentFiles& files) {
    if (!g_modified) return true;
    switch (shell.dialogs().message_box(g_app_title, "Document has unsaved changes. Save before closing?",
                                        MessageIcon::Question, MessageButtons::YesNoCancel)) {
        case MessageAnswer::Yes:
            return save_document_file(shell, files, false);
        case MessageAnswer::No:
            return true;
        default:
            return false;
    }
}

void new_document_command(Shell& shell, DocumentFiles& files) {
    if (!confirm_discard_changes(shell, files)) return;
    init_session();
    update_window_title(shell);
    shell.repaint();
}

void exit_command(Shell& shell, DocumentFiles& files) {
    if (!confirm_discard_changes(shell, files)) return;
    shell.close_window();
}

void on_window_destroyed() {
    g_prompt_abort->store(true);
    g_edit_history.save_log(edit_log_path());
}

}  // namespace tivra
