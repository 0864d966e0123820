// Whole-file saves and loads of a document: the save the program uses, which never destroys the
// previous file, and the load that opens, reads and closes a file.
#pragma once

#include <filesystem>
#include <functional>

#include "core/file.h"
#include "core/result.h"
#include "document/model.h"
#include "platform/file_system.h"

namespace tivra {

// Where `save_document_file` stopped: the temporary file could not be created at all (nothing
// was written), or a later step failed.
enum class SaveStep { Create, Write };

// Saves `doc` at `path` without ever destroying the previous file. The target is the file
// `path` leads to when it is a symbolic link (the link stays). A FIFO, device or folder as the
// target or under a log name it is opened with fails at once, and nothing is created. What
// interrupted earlier saves of the document left beside it (temporaries no process holds, and
// their logs) is removed; nothing else is, whatever its name. The document is written to a
// temporary file beside the target, created under a name no file has, hidden and marked as this
// program's (".<target>.<8 hex digits>.quorvel-save"; for a name too long to take that, a
// shorter one made from it), and locked on the descriptor that created it until the rename; it
// gets the target's permission bits (and owner and group, as far as the process may set them)
// before its data is synced, and keeps its owner-only mode on a file system that refuses them.
// The target is opened for writing and locked (so a document the user may not write, or one
// another process holds, is refused; the file locked is the one its name leads to by then, see
// File::open); a committed write-ahead log left by an interrupted write of the target, under its
// name or under the link's, is applied and removed (one that cannot be opened, read, applied or
// removed fails the save, is named in its error and is kept; see core/wal.h); a temporary whose
// name no longer leads to it then fails the save; right before the rename the save looks that
// the locked file still holds the target's name (a file another process put there since is
// never replaced: "another process has made a file under its name since the save began"; a
// target removed since is a free name); the temporary file replaces the target by rename, and
// the folder is synced. On any failure the target is left as it was (or, when its
// log was replayed and then could not be removed, as its next open would make it) and the
// temporary file is removed; the error names the document and the reason (a folder in which the
// temporary cannot be made: "Failed to open file: <document>: Folder is not writable: <folder>:
// <reason>", or "...: Folder does not exist: <folder>" for one renamed or removed; a name that
// cannot be looked up: "Failed to open file: <document>: <reason>", the system's, as "File name
// too long"), never the temporary. A target that had no file when the save looked, or that
// another process removed before the save locked it, is taken only while its name is still free
// (a rename that does not replace, or its fallbacks): a file another process made there
// meanwhile (a create, whose session may be committing to it) is never replaced; the save fails
// ("Failed to save <document>: another process has made a file under its name since the save
// began") and leaves that file and its logs as they are, untouched. Only once the temporary
// holds the name, and while the save still holds its lock (so no open can replay anything over
// it first), is a committed log under the name removed: the name had no file, so the log belongs
// to none. A crash between that rename and that removal leaves the stale log beside the new
// document; a removal that fails fails the save, naming the log, and the new document, which no
// one has read, gives the name back, so that the log is never replayed over it.
//
// `check_target`, when given, runs once the target is locked and before anything is applied to
// it or written over it: a caller that may only replace the file it knows (the one it opened or
// last saved) looks at the file under the name there, while no other save can replace it. Its
// failure ends the save with that error, and the target is left as it was.
//
// `written`, when given, is handed the file the save wrote, held (see FileHold) from while the
// save still holds its lock, once that file has the target's name: so also when only the folder's
// sync failed after the rename (the save then fails with that reason, and its file is in place).
// When the file cannot be held, the save fails with that reason and `written` is left as it was.
using TargetCheck = std::function<Status()>;
Status save_document_file(const std::filesystem::path& path, const Document& doc,
                          FileSystem& fs = posix_file_system(), SaveStep* failed_step = nullptr,
                          const TargetCheck& check_target = {}, FileHold* written = nullptr);

// Opens the file, loads its document and closes it again.
Result<Document> load_document_file(const std::filesystem::path& path, FileSystem& fs = posix_file_system());

}  // namespace tivra
