#include "app/window/file_commands.h"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "app/editor.h"
#include "app/globals.h"
#include "app/window/session.h"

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

// Why a save failed: the step it failed at and the error.
struct SaveRefusal {
    FileStep step;
    Error error;
};

// Either box says why: a document or folder that may not be written, a file another program
// holds or made, a damaged log.
void show_save_error(Shell& shell, DocumentFiles& files, const std::string& path,
                     const SaveRefusal& refusal) {
    const std::string text =
        refusal.step == FileStep::Open
            ? "Failed to create file.\n" + open_failure_reason(path, files.file_named(path), refusal.error)
            : "Save failed: " + refusal.error.message;
    shell.dialogs().message_box("Save Error", text, MessageIcon::Error, MessageButtons::Ok);
}

// What happened to the window's file at `path`, said about the file.
std::string what_happened(DocumentFiles& files, const std::string& path, NameHolds holds) {
    const std::string file = files.file_named(path);
    return holds == NameHolds::Changed ? file + " was changed by another program since it was opened."
                                       : file + ": another file has taken its name since it was opened.";
}

// The file Save may write over at `path`: the window's own, or the one the user agreed to replace.
struct Replaceable {
    std::unique_ptr<KnownFile> agreed;
};

// Looks at what `path` holds now. The window's own file as it was, a file with the same bytes or
// no file at all may be written; another file, or the window's file changed by another program,
// only when the user says Yes to replacing it (No is the default: nothing is lost by it). Empty
// when the save must not go on (No, or a look that failed, whose reason is shown).
std::optional<Replaceable> may_replace(Shell& shell, DocumentFiles& files, const std::string& path) {
    KnownFile::Look look{NameHolds::Other, nullptr};
    if (g_current_file) {
        Result<KnownFile::Look> now = g_current_file->look(path);
        if (!now) {
            show_save_error(shell, files, path, SaveRefusal{FileStep::Open, now.error()});
            return std::nullopt;
        }
        look = std::move(*now);
    }
    if (look.holds == NameHolds::Same || look.holds == NameHolds::Nothing) return Replaceable{};
    const std::string question =
        what_happened(files, path, look.holds) + "\n\nReplace it with this document?";
    if (shell.dialogs().message_box(g_app_title, question, MessageIcon::Warning,
                                    MessageButtons::YesNoDefaultNo) != MessageAnswer::Yes)
        return std::nullopt;
    return Replaceable{std::move(look.found)};
}

// Whether `file`, looked at under `path`, is the file found there before.
bool still_there(KnownFile* file, const std::string& path) {
    if (file == nullptr) return false;
    Result<KnownFile::Look> now = file->look(path);
    return now && now->holds == NameHolds::Same;
}

// How often Save looks and asks again when the file under its name changed between its look (and
// the user's answer) and the save's lock.
constexpr int kSaveLooks = 4;

// The window now shows the file `written` at `path`; the edits are in it when `saved`.
void adopt_file(Shell& shell, const std::string& path, std::unique_ptr<KnownFile> written, bool saved) {
    g_current_file = std::move(written);
    g_current_path = path;
    if (saved) g_modified = false;
    update_window_title(shell);
}

// Writes the document to `path` (`check_target` as DocumentFiles::save). A save whose file took
// the name and only then failed (the folder's sync) is the window's file from now on, so that the
// next Save goes ahead; its reason is shown and the document stays modified.
bool write_document(Shell& shell, DocumentFiles& files, const std::string& path,
                    const TargetCheck& check_target, bool& refused_under_lock) {
    FileStep failed_step = FileStep::Open;
    std::unique_ptr<KnownFile> written;
    refused_under_lock = false;
    const Status saved = files.save(path, g_document, failed_step, check_target, &written);
    if (written) adopt_file(shell, path, std::move(written), saved.has_value());
    if (!saved && !refused_under_lock)
        show_save_error(shell, files, path, SaveRefusal{failed_step, saved.error()});
    return saved.has_value();
}

}  // namespace

bool save_document_file(Shell& shell, DocumentFiles& files, bool save_as) {
    bool refused_under_lock = false;
    if (g_current_path.empty() || save_as) {
        // The dialog asks before it names a file that exists: that file may be replaced.
        std::optional<std::string> chosen = shell.dialogs().save_document_path();
        if (!chosen) return false;
        return write_document(shell, files, *chosen, {}, refused_under_lock);
    }
    const std::string path = g_current_path;
    for (int look = 0; look < kSaveLooks; ++look) {
        std::optional<Replaceable> replaceable = may_replace(shell, files, path);
        if (!replaceable) return false;
        // Looked at again once the save holds the file's lock, so that no other save lands between
        // the look and the write: the file there must still be the window's own or the one the user
        // agreed to replace. Otherwise the window looks (and asks) again.
        const TargetCheck still_replaceable = [&]() -> Status {
            if (still_there(g_current_file.get(), path) || still_there(replaceable->agreed.get(), path))
                return Status();
            refused_under_lock = true;
            return Failure(Error(ErrorCode::IoError, what_happened(files, path, NameHolds::Other)));
        };
        if (write_document(shell, files, path, still_replaceable, refused_under_lock)) return true;
        if (!refused_under_lock) return false;
    }
    show_save_error(shell, files, path,
                    SaveRefusal{FileStep::Transfer,
                                Error(ErrorCode::IoError, what_happened(files, path, NameHolds::Other))});
    return false;
}

void open_document_file(Shell& shell, DocumentFiles& files) {
    if (!confirm_discard_changes(shell, files)) return;
    std::optional<std::string> path = shell.dialogs().open_document_path();
    if (!path) return;
    FileStep failed_step = FileStep::Open;
    std::unique_ptr<KnownFile> read;
    Result<Document> loaded = files.load(*path, failed_step, &read);
    if (!loaded) {
        // A document that opened but could not be read (a damaged page, say) fails in the same
        // form as one that did not open.
        const std::string text =
            "Failed to open file.\n" + open_failure_reason(*path, files.file_named(*path), loaded.error());
        shell.dialogs().message_box("Open Error", text, MessageIcon::Error, MessageButtons::Ok);
        return;
    }
    g_document = std::move(*loaded);
    g_current_file = std::move(read);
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
