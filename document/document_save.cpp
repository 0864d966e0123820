#include "document/document_save.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <random>
#include <string_view>
#include <unordered_set>

#include "core/bytes.h"
#include "core/file.h"
#include "core/text.h"
#include "core/wal.h"
#include "document/document_store.h"

namespace tivra {

namespace {

Status fail(ErrorCode code, std::string message) {
    return Failure(Error{code, std::move(message)});
}

// A save of `document` refused for `error`: "Failed to save <document>: <reason>", its code kept.
Status save_failed(const std::filesystem::path& document, const Error& error) {
    return fail(error.code, "Failed to save " + document.string() + ": " + error.message);
}

// The longest name of a folder entry (NAME_MAX of the file systems in use).
constexpr size_t kMaxFileName = 255;
// A temporary's name is "." + stem + "." + 8 lowercase hex digits + this mark: hidden, and
// carrying the program's name, so that no user's file takes that form by accident. Only names
// of that form are ever removed as leftovers.
constexpr std::string_view kTemporaryMark = ".quorvel-save";
constexpr size_t kTemporaryTagDigits = 8;
constexpr size_t kTemporaryExtra = 1 + 1 + kTemporaryTagDigits + kTemporaryMark.size();

std::string hex8(uint32_t v) {
    static_assert(kTemporaryTagDigits * 4 == 32, "one hex digit per four bits of the value");
    char buf[kTemporaryTagDigits];
    for (size_t i = kTemporaryTagDigits; i-- > 0; v >>= 4) buf[i] = kHexLower[v & 15];
    return std::string(buf, sizeof buf);
}

// The part of the name of a temporary of the document `name` (a file name, no folder) that
// stands between the leading "." and ".<hex>.quorvel-save". It is the name itself while the
// temporary's own log name still fits a folder entry (up to 228 bytes). A longer name is cut at
// a character boundary and followed by a hash of the whole name, so that every name whose log
// name fits can be saved, and the temporaries of two long names that merely begin alike are
// told apart.
std::string temporary_stem(const std::string& name) {
    constexpr size_t room = kMaxFileName - kWalSuffix.size() - kTemporaryExtra;
    if (name.size() <= room) return name;
    uint32_t hash = 2166136261u;  // FNV-1a
    for (const char c : name) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    size_t cut = utf8_floor_boundary(name, room - 9);
    if (cut == 0) cut = room - 9;
    return name.substr(0, cut) + "." + hex8(hash);
}

std::string temporary_name(const std::string& stem, uint32_t tag) {
    return "." + stem + "." + hex8(tag) + std::string(kTemporaryMark);
}

// Whether `entry` (a file name) is named as a temporary of the document whose stem is `stem`:
// ".", the stem, ".", 8 lowercase hex digits, ".quorvel-save".
bool is_temporary_name(std::string_view entry, const std::string& stem) {
    if (entry.size() != stem.size() + kTemporaryExtra || !entry.starts_with('.') ||
        entry.substr(1, stem.size()) != stem || entry[1 + stem.size()] != '.' ||
        !entry.ends_with(kTemporaryMark))
        return false;
    const std::string_view tag = entry.substr(2 + stem.size(), kTemporaryTagDigits);
    return std::all_of(tag.begin(), tag.end(),
                       [](char c) { return std::string_view(kHexLower).find(c) != std::string_view::npos; });
}

// The first `size` bytes (at most one page) of the file open as `handle`, and its length; false
// when they cannot be read.
bool read_start(FileSystem& fs, int handle, std::array<uint8_t, kPageSize>& start, uint64_t& size) {
    const int64_t length = fs.size(handle);
    if (length < 0) return false;
    size = static_cast<uint64_t>(length);
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(size, kPageSize));
    return read_fully(fs, handle, start.data(), wanted, 0) == static_cast<int64_t>(wanted);
}

// Whether the file open as `handle` is a database as a save writes its temporary: empty or not
// yet written, or beginning with a header as this engine writes it (core/database.h). A file of
// any other content (text that begins with "VRLD", or with zeros) is someone else's.
bool is_save_database(FileSystem& fs, int handle) {
    std::array<uint8_t, kPageSize> start{};
    uint64_t size = 0;
    if (!read_start(fs, handle, start, size)) return false;
    return (size >= kPageSize && is_header_as_written(start.data())) || is_new_database_start(start.data(), size);
}

// Whether the file open as `handle` is what a temporary's log can be (core/wal.h): a log as the
// engine writes it, a crash included, or, beside a temporary that is itself being removed
// (`with_database`), a log whose header never reached the disk.
bool is_engine_log(FileSystem& fs, int handle, bool with_database) {
    std::array<uint8_t, kPageSize> start{};
    uint64_t size = 0;
    if (!read_start(fs, handle, start, size)) return false;
    return wal_as_written(start.data(), size) || (with_database && wal_header_lost(start.data(), size));
}

// Opens a leftover for reading only when it is a regular file and no link.
int open_leftover(FileSystem& fs, const std::string& path) {
    return fs.open(path, FileSystem::OpenOptions{.write = false, .no_follow = true});
}

// Removes a log of a temporary when it is a regular file (no link) that is a log the engine
// writes (see is_engine_log; `with_database`: its temporary has just been removed).
bool remove_temporary_log(FileSystem& fs, const std::string& log, bool with_database) {
    const int handle = open_leftover(fs, log);
    if (handle < 0) return false;
    const bool ours = is_engine_log(fs, handle, with_database);
    fs.close(handle);
    return ours && fs.remove(log) == 0;
}

// Removes what interrupted earlier saves of `target` left beside it: its temporaries and
// their logs, and only those. A file goes only when it is named as this document's temporaries
// are (hidden and marked as this program's: a name a user's file does not take), is a regular
// file (no link), holds what a save writes there (a database with this engine's header or one
// not yet written; for a log, what a crash can leave of a log the engine writes, a header cut
// short included), and no process holds it: a save holds its temporary's lock from its creation
// until the rename, and the lock is taken here before anything is removed. A log goes before its
// temporary, or alone when its temporary is gone. Everything that cannot be told for certain stays; failures here never stop
// the save.
void remove_leftovers(FileSystem& fs, const std::filesystem::path& target) {
    std::vector<std::string> names;
    if (fs.list_dir(parent_dir(target), names) != 0) return;
    const std::string stem = temporary_stem(target.filename().string());
    std::unordered_set<std::string> temporaries;
    std::vector<std::string> logs;
    for (const std::string& name : names) {
        if (is_temporary_name(name, stem)) {
            temporaries.insert(name);
        } else if (name.ends_with(kWalSuffix) &&
                   is_temporary_name(std::string_view(name).substr(0, name.size() - kWalSuffix.size()),
                                     stem)) {
            logs.push_back(name);
        }
    }
    const std::filesystem::path folder = target.parent_path();
    bool removed = false;
    for (const std::string& name : temporaries) {
        const std::string tmp = (folder / name).string();
        const int handle = open_leftover(fs, tmp);
        if (handle < 0) continue;
        if (fs.lock_exclusive(handle) == 0 && is_save_database(fs, handle)) {
            // The log first, as a save removes them: a crash in between leaves no log behind
            // whose temporary is gone.
            const std::string log = Wal::log_path(tmp).string();
            if (fs.exists(log)) removed = remove_temporary_log(fs, log, true) || removed;
            removed = fs.remove(tmp) == 0 || removed;
        }
        fs.close(handle);
    }
    for (const std::string& name : logs) {
        if (temporaries.count(name.substr(0, name.size() - kWalSuffix.size())) != 0) continue;
        removed = remove_temporary_log(fs, (folder / name).string(), false) || removed;
    }
    if (removed) (void)fs.sync_dir(parent_dir(target));
}

// A failure met with the temporary, told about the document: "<what> <document>: <reason>",
// without the temporary's name or its log's, which mean nothing to the user, wherever the
// reason names them ("<log>: <reason>", "<words>: <temporary>: <reason>", "<words>: <log>").
Error about_document(const char* what, const Error& error, const std::filesystem::path& document,
                     const std::filesystem::path& tmp) {
    std::string reason = error.message;
    // The log's name first: the temporary's name begins it.
    for (const std::string& name : {Wal::log_path(tmp).string(), tmp.string()}) {
        for (const std::string& form : {name + ": ", ": " + name}) {
            for (size_t at; (at = reason.find(form)) != std::string::npos;) reason.erase(at, form.size());
        }
    }
    return Error(error.code, std::string(what) + " " + document.string() + ": " + reason);
}

// Why no file can be made in the folder of `entry`, when the folder is not there (it was renamed
// or removed, or never was): "Folder does not exist: <folder>"; or when its permissions or its
// file system say so: "Folder is not writable: <folder>: <reason>"; empty otherwise. A name no
// file has yet may be made where it could be removed (write and search permission, a file system
// mounted for writing).
std::string folder_refusal(FileSystem& fs, const std::filesystem::path& entry) {
    const int err = fs.removable(entry.native());
    if (err == ENOENT) return "Folder does not exist: " + parent_dir(entry);
    if (err != EACCES && err != EPERM && err != EROFS) return std::string();
    return "Folder is not writable: " + parent_dir(entry) + ": " + reason_text(err);
}

struct Temporary {
    std::filesystem::path path;
    std::unique_ptr<DocumentStore> store;
};

// Creates beside `target` a new database under a name no other file has, nor its log name
// ("<name>.wal", which the database would remove), so that a save never overwrites an unrelated
// file. The database creates the file and locks it on one descriptor, so that no other save's
// cleanup can take it, and no link swapped in under its name is ever followed. A file that will
// replace an existing one is created readable by its owner only: the target's own permissions
// are given to it once the save holds it.
Result<Temporary> create_temporary(FileSystem& fs, const std::filesystem::path& target,
                                   const std::filesystem::path& document, bool replaces) {
    const std::string stem = temporary_stem(target.filename().string());
    const DatabaseCreate how{.new_file = true, .permissions = replaces ? 0600u : 0644u};
    std::random_device rng;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path tmp = target.parent_path() / temporary_name(stem, rng());
        if (fs.exists(Wal::log_path(tmp).native())) continue;
        auto store = DocumentStore::create(tmp, fs, how);
        if (store) return Temporary{tmp, std::move(*store)};
        // Taken by another file, or by another process before this one held it.
        if (store.error().is(ErrorCode::AlreadyExists)) continue;
        Error reason = store.error();
        const std::string lead = "Failed to open file: " + tmp.string() + ": ";
        if (reason.message.starts_with(lead)) reason.message.erase(0, lead.size());
        // A folder that is gone, or that the user may not write, is what to act on, not the
        // document.
        if (std::string folder = folder_refusal(fs, tmp); !folder.empty()) reason.message = folder;
        return Failure(about_document("Failed to open file:", reason, document, tmp));
    }
    // Every name tried was taken, by a file or by its log.
    return Failure(Error(ErrorCode::IoError, "Failed to open file: " + document.string() +
                                                 ": no free name for a temporary file in " +
                                                 parent_dir(target) + ": " + reason_text(EEXIST)));
}

// Removes the temporary and its log. The log goes first: a log whose temporary is gone is
// removed by a later cleanup only when it is in the engine's form, while a temporary is removed
// whatever its log holds.
void remove_temporary(FileSystem& fs, const std::filesystem::path& tmp) {
    fs.remove(Wal::log_path(tmp).native());
    fs.remove(tmp.native());
    fs.sync_dir(parent_dir(tmp));
}

// Gives the temporary (open as `handle`) what the user set on the file it replaces. A file
// system that refuses the change does not stop the save: the temporary then keeps the owner-only
// mode it was created with, unless that would give more than the old file allowed (an old file
// its owner may only read, say), which fails the save rather than widen what the user set.
Status keep_ownership(FileSystem& fs, int handle, const FileSystem::Ownership& old,
                      const std::filesystem::path& document) {
    const int refused = fs.set_ownership_of(handle, old);
    if (refused == 0) return Status();
    FileSystem::Ownership now;
    if (fs.ownership_of(handle, now) == 0 && (now.mode & ~old.mode & 07777) == 0) return Status();
    return fail(ErrorCode::IoError, "Failed to save " + document.string() +
                                        ": the permissions of the file it replaces cannot be kept (" +
                                        reason_text(refused) + ")");
}

// A save that finds under its document's name a file another process put there since the save
// began: after the save found the name free or its target removed, or while it held the
// target's lock.
Status name_taken_meanwhile(const std::filesystem::path& document) {
    return fail(ErrorCode::IoError,
                "Failed to save " + document.string() +
                    ": another process has made a file under its name since the save began");
}

// Whether `error`, from an open of `target`, says that no file was under the name.
bool found_no_file(const Error& error, const std::filesystem::path& target) {
    return error.message == file_error("Failed to open file", target.string(), ENOENT).message;
}

// Locks the target the save found, so that a document the user may not write, or one another
// process holds, is not replaced (the file locked is the one under the name once the lock is
// held: a save that replaced it meanwhile is seen, see File::open), and brings the committed logs
// of interrupted writes into the old file and removes them: the one under the target's own name
// and, saved through a link, one that an earlier writer left under the link's name. Left in
// place, either would be replayed over the new file at its next open. A log that cannot be
// replayed fails the save and stays, so that its content is not lost with it; the failure names
// the document and the log ("Failed to save <document>: <log>: Corrupted log"). A target that
// another process removed since the save looked at it leaves `lock` closed: its name is free,
// and is taken as a free name is (see take_free_name); a file another process made there after
// the lock found none is not the save's to replace.
Status lock_target(FileSystem& fs, const std::filesystem::path& target,
                   const std::vector<std::filesystem::path>& names, File& lock,
                   const std::filesystem::path& document, const TargetCheck& check_target) {
    // The file locked is the one under the name its logs were found for: a link swapped in
    // since is not followed.
    if (Status s = lock.open(target, FileOpenMode{.follow_link = false}); !s) {
        FileSystem::Ownership unused;
        const int now = fs.ownership(target.native(), unused);
        if (now == ENOENT) return Status();
        if ((now == 0 || now == kNotRegularFile) && found_no_file(s.error(), target))
            return name_taken_meanwhile(document);
        return s;
    }
    if (check_target) {
        if (Status s = check_target(); !s) return s;
    }
    // Both logs are judged before either is applied: a refused save leaves them as they were.
    if (Status s = Wal::apply_and_remove(names, lock); !s) return save_failed(document, s.error());
    return Status();
}

// A save whose temporary another process removed or replaced by another file.
Status temporary_lost(const std::filesystem::path& document) {
    return fail(ErrorCode::IoError, "Failed to save " + document.string() +
                                        ": its temporary file was removed or replaced by another process");
}

// Removes the committed logs under `names` (a log that went meanwhile is no longer in the way).
// A log that cannot be looked at or removed fails the call, naming the log.
Status remove_stale_logs(FileSystem& fs, const std::vector<std::filesystem::path>& names,
                         const std::filesystem::path& document) {
    for (const auto& name : names) {
        auto found = Wal::find_committed_wal(name, fs);
        if (!found) return save_failed(document, found.error());
        if (!*found) continue;
        const std::string log = Wal::log_path(name).string();
        if (const int err = fs.remove(log); err != 0 && err != ENOENT)
            return save_failed(document, stale_log_error(log, err));
    }
    return Status();
}

// Puts the temporary under a name that had no file (or lost it since the save looked), only while
// that name is still free: a file another process made there meanwhile (a create, say, whose
// session may be committing to it) is never replaced, and the save fails and leaves that file
// and its logs as they are. Once the temporary holds the name, a committed log under it (or
// under a link's own name, which only earlier writers used) belongs to no file, since the name
// had none, and would be replayed over the new document at its next open: it is removed then,
// while the save still holds the temporary's lock, so that no open takes the new document
// before. A log that cannot be looked at or removed fails the save, naming the log, and the new
// document gives the name back (still locked, it has been read by no one), so that the log is
// never replayed over it; a crash before the removal leaves the log beside the new document.
Status take_free_name(FileSystem& fs, const std::filesystem::path& tmp, const std::filesystem::path& target,
                      const std::vector<std::filesystem::path>& names,
                      const std::filesystem::path& document) {
    if (const int err = fs.rename_noreplace(tmp.native(), target.native()); err != 0)
        return err == EEXIST ? name_taken_meanwhile(document)
                             : Failure(file_error("Failed to replace file", target.string(), err));
    Status s = remove_stale_logs(fs, names, document);
    if (s) return s;
    if (const int err = fs.rename_noreplace(target.native(), tmp.native()); err != 0)
        return Failure(Error(s.error().code, s.error().message +
                                                 "; the new document could not give its name back and stays "
                                                 "beside that log: " + reason_text(err)));
    return s;
}

// Replaces the locked target with the temporary, right after a look that the locked file still
// holds the name: a file another process put there since the lock (a removal and a create, a
// rename over it) is never replaced. A target removed since it was locked leaves its name free,
// which is taken as a free name is.
Status replace_target(FileSystem& fs, const std::filesystem::path& tmp, const std::filesystem::path& target,
                      const std::vector<std::filesystem::path>& names, File& lock,
                      const std::filesystem::path& document) {
    const int held = lock.check_name();
    if (held == ENOENT) {
        lock.close();
        return take_free_name(fs, tmp, target, names, document);
    }
    if (held == kFileReplaced) return name_taken_meanwhile(document);
    if (held != 0) return Failure(file_error("Failed to replace file", target.string(), held));
    if (const int err = fs.rename(tmp.native(), target.native()); err != 0)
        return Failure(file_error("Failed to replace file", target.string(), err));
    return Status();
}

}  // namespace

Status save_document_file(const std::filesystem::path& path, const Document& doc, FileSystem& fs,
                          SaveStep* failed_step, const TargetCheck& check_target, FileHold* written) {
    if (failed_step) *failed_step = SaveStep::Create;
    // Through a symbolic link the file it leads to is replaced; the link stays a link.
    const std::filesystem::path target(fs.resolve_links(path.native()));
    if (target.empty()) return Failure(name_lookup_error(fs, path.string()));
    FileSystem::Ownership ownership;
    const int stat_error = fs.ownership(target.native(), ownership);
    // A FIFO, device or folder is never replaced, and nothing is written beside it.
    if (stat_error == kNotRegularFile)
        return fail(ErrorCode::IoError, "Not a regular file: " + target.string());
    if (stat_error != 0 && stat_error != ENOENT)
        return Failure(file_error("Failed to open file", target.string(), stat_error));
    const bool replaces = stat_error == 0;
    // Nor beside a FIFO, device or folder under a log name the file will be opened with (its
    // own, and the link's that an earlier writer may have used): the next open would fail.
    const std::vector<std::filesystem::path> log_names = Wal::log_names(path, target);
    for (const auto& name : log_names) {
        auto log = Wal::find_committed_wal(name, fs);
        if (!log) return save_failed(path, log.error());
    }

    remove_leftovers(fs, target);
    auto created = create_temporary(fs, target, path, replaces);
    if (!created) return Failure(created.error());
    const std::filesystem::path tmp = created->path;
    std::unique_ptr<DocumentStore>& store = created->store;
    // From here until the rename the open store holds the temporary's lock, so that no later
    // save takes it for a leftover.
    if (failed_step) *failed_step = SaveStep::Write;
    const int handle = store->database().file().handle();
    Status s;
    // The new file gets what the user set on the old one before its data is synced, so that the
    // two reach the disk together.
    if (replaces) s = keep_ownership(fs, handle, ownership, path);
    if (s) {
        s = store->save_document(doc);
        // A temporary that lost its name refuses the write (its log would go beside another
        // file): that is what the user is told.
        if (!s)
            s = fs.same_file(handle, tmp.native())
                    ? Failure(about_document("Failed to save", s.error(), path, tmp))
                    : temporary_lost(path);
    }
    // Writes by a process without privilege clear the set-user-id and set-group-id bits: those
    // are given once more now that the data is written.
    if (s && replaces && (ownership.mode & 06000) != 0) s = keep_ownership(fs, handle, ownership, path);
    if (s) {
        s = store->database().file().flush();
        if (!s) s = Failure(about_document("Failed to save", s.error(), path, tmp));
    }
    File lock(fs);
    // A target found is locked and replaced; a name found free is only ever taken while it is
    // free, so a file another process makes there after the look above is never replaced.
    if (s && replaces) s = lock_target(fs, target, log_names, lock, path, check_target);
    // The rename moves whatever the name holds: only the file written here may take the
    // target's place. It is looked at after the target is locked and its logs replayed, so that
    // the time those take leaves no gap after the look; the target's name is looked at last.
    if (s && !fs.same_file(handle, tmp.native())) s = temporary_lost(path);
    if (s) {
        s = lock.is_open() ? replace_target(fs, tmp, target, log_names, lock, path)
                           : take_free_name(fs, tmp, target, log_names, path);
    }
    if (!s) {
        // A name that leads elsewhere now (another file, or the document once it took the
        // target's name) is not this save's to remove.
        const bool own_name = fs.same_file(handle, tmp.native());
        store.reset();
        if (own_name) remove_temporary(fs, tmp);
        return s;
    }
    // Held while the temporary's lock keeps every other writer out: its bytes are the ones written.
    Result<FileHold> held =
        written ? FileHold::of(fs, handle, target.string()) : Result<FileHold>(FileHold());
    store.reset();
    lock.close();
    if (held && written) *written = std::move(*held);
    // The new file is in place but its folder entry may not yet be durable: the caller is told,
    // so that a save reported as done always survives a crash.
    if (const int err = fs.sync_dir(parent_dir(target)); err != 0)
        return Failure(file_error("Failed to sync folder", parent_dir(target), err));
    if (!held) return Failure(held.error());
    return Status();
}

Result<Document> load_document_file(const std::filesystem::path& path, FileSystem& fs) {
    auto store = DocumentStore::open(path, fs);
    if (!store) return Failure(store.error());
    return (*store)->load_document();
}

}  // namespace tivra
