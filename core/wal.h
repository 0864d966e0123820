// `Wal`: the write-ahead log that makes a flush of the page cache atomic.
//
// The log's format, and what a whole log is (the one definition; the open, the save and the
// cleanup of interrupted saves all go by it).
//
// Log file: the database path with ".wal" (kWalSuffix) appended. Layout (little-endian):
//   0   4     magic      "WLOG"
//   4   u32   count      number of entries
//   8   u8    committed  0 while the log is written, 1 once every entry is written and synced
//   9 + 4104 i      u64   page id of entry i
//   17 + 4104 i     4096  the page image of entry i (stamped with its checksum)
//
// How a flush writes it (PageCache::flush): the log is created empty, the header goes out with
// committed 0, then the entries, a sync, the committed byte set to 1 and a second sync. The
// entries are the changed pages in ascending id order, then the database header (id 0), always
// and only last. Pages handed out past the end of the database file are all logged, without
// gaps: the ids at or past the file's page count run from that count up to the highest.
//
// A whole log, the only kind that is ever applied, follows from that:
// - it is exactly 9 + 4104 * count bytes long, count at least 1;
// - every image vouches for itself (wal_image_valid: a checksum and its own id, or for id 0 the
//   header's magic, page size and stamp);
// - the ids of the page entries rise strictly, and the header image comes last and only there;
// - the ids at or past the database file's page count follow each other from that count without
//   a gap, so every id stays below the file's page count plus the log's entry count (the replay
//   bound), and no replay makes the file longer than the log accounts for.
// Each rule is checked before anything of the log is applied. A committed log that breaks one is
// damaged or not this file's: it is refused with Corrupted "<log>: Corrupted log" and kept, and
// the file and every log stay as they were (never deleted: what it holds may be the only copy
// of a committed change). A commit byte other than 0 and 1 is never written, and is refused the
// same way. A file under the log's name that is shorter than a header or does not begin with the
// magic is no log this engine wrote and is passed over, as is a log whose committed byte is 0.
//
// What a crash can leave of a log while it is written (wal_as_written): nothing, a header cut
// short, or a header followed by at most the entries its count announces. A crash before the
// log's first sync can also keep entry sectors and lose the header's, which then reads as zeros
// (wal_header_lost).
//
// Only "no such file" means that a log is absent (and a name no file can have: a folder on the
// way that is a file, a log name longer than the file system allows). Any other failure to open,
// read or check a log fails the open, save or create that needs it, naming the log and the
// reason. Applying a log writes to the database file: a file opened for reading only is opened
// for writing first, and when that is refused the log is named as what needs it. A log that is
// applied must then be removed (otherwise it would be replayed over every later write): a log
// whose folder does not allow its removal is refused before anything is applied, and a removal
// that still fails keeps the log and fails the call (replaying it again gives the same file).
//
// The commit point of a flush is the moment the committed byte has been synced: before it the
// log is ignored at open, after it the log is replayed in full. A commit taken back (take_back)
// has its byte cleared and synced again, and the log is ignored once more. Replaying rewrites
// whole images, so doing it twice gives the same file as doing it once.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file.h"
#include "core/result.h"
#include "platform/file_system.h"

namespace tivra {

// What a log's name adds to the name of its database file.
inline constexpr std::string_view kWalSuffix = ".wal";
inline constexpr size_t kWalHeaderSize = 9;
inline constexpr size_t kWalEntrySize = 8 + kPageSize;  // 4104

using WalEntry = std::pair<uint64_t, std::vector<uint8_t>>;

// Whether `err`, met opening or removing a log, means that no log is there: "no such file", or a
// name no file can have (a folder on the way that is a file, a name longer than the file system
// allows).
constexpr bool is_absent_log_error(int err) {
    return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG;
}

// IoError "Cannot remove stale log: <log>: <reason>": the log at `log` had to go (it was applied,
// or belongs to content being replaced) and its removal failed, or would fail, with `err`.
Error stale_log_error(const std::string& log, int err);

// The length of a whole log of `count` entries.
constexpr uint64_t wal_whole_size(uint32_t count) {
    return kWalHeaderSize + uint64_t{count} * kWalEntrySize;
}
// Whether `header` (kWalHeaderSize bytes) is a log header as the engine writes one: the magic
// and a committed byte of 0 or 1.
bool is_wal_header(const uint8_t* header);
// Whether a file of `size` bytes that begins with `start` (its first min(size, kWalHeaderSize)
// bytes) is what a log can be while the engine writes it, a crash included: empty, a header cut
// short, or a log header followed by no more than the entries its count announces.
bool wal_as_written(const uint8_t* start, uint64_t size);
// Whether a file of `size` bytes that begins with `start` is a log whose header never reached
// the disk: a header's length of zeros, then entry bytes.
bool wal_header_lost(const uint8_t* start, uint64_t size);

class Wal {
public:
    explicit Wal(FileSystem& fs = posix_file_system()) : fs_(&fs) {}
    // Closes a held handle without deleting the log: a committed log must survive for replay.
    // Makes the last deletion of the log durable.
    ~Wal();
    Wal(const Wal&) = delete;
    Wal& operator=(const Wal&) = delete;

    static std::filesystem::path log_path(const std::filesystem::path& db_path);
    // The name whose log a database opened as `db_path` keeps: that of the file `db_path` leads
    // to when it is a symbolic link (links followed in turn), so that one file has one log
    // whatever name opens it; `db_path` itself when it is no link or the links cannot be
    // followed.
    static std::filesystem::path log_owner(const std::filesystem::path& db_path, FileSystem& fs);
    // Every name a log of that file may stand under: the link's own name first, when `db_path`
    // is a link (earlier writers kept their log there, so it is the older), then `owner`, the
    // name log_owner gives.
    static std::vector<std::filesystem::path> log_names(const std::filesystem::path& db_path,
                                                        const std::filesystem::path& owner);

    // Creates the log as a new file (removing one still there) and makes its folder entry durable.
    // A failure is IoError "Failed to create WAL file: <log>: <reason>".
    Status create(const std::filesystem::path& db_path);
    // Writes header and entries, syncs, sets the committed byte and syncs again. Success means
    // the log is durable and committed; any failed step fails the call ("WAL header write
    // failed", "WAL entry data write failed", "FlushFileBuffers failed", each followed by
    // ": <log>: <reason>").
    Status write(const std::vector<WalEntry>& entries);
    // The same log for entries given as ids and their images, `ids.size()` images of kPageSize
    // bytes one after the other.
    Status write(const std::vector<uint64_t>& ids, const uint8_t* images);
    // Closes the handle and deletes the log: 0 once it is gone (or none was made), else the
    // errno of the removal, which leaves the log where it is.
    int close();
    // Takes back the commit of the log just written, for a flush refused after its commit point:
    // the committed byte is cleared through the handle that wrote it and synced, so that no open
    // applies the log wherever its name has gone since (a folder renamed, another file under the
    // database's name), and then the log is closed and deleted. A deletion that fails leaves a
    // log that is not committed, which no open applies. A failed write or sync fails the call
    // ("WAL header write failed" or "FlushFileBuffers failed", then ": <log>: <reason>") and
    // keeps the handle: the log may still be committed.
    Status take_back();
    // Closes the handle and keeps the file (a committed log left for the next open or flush).
    void release();

    // Whether a committed log stands beside `db_path`. No log (see "absent" above) and a file
    // that is no log (see the format above) give false; a FIFO, device or folder under the log's
    // name fails with IoError "WAL is not a regular file: <log>", a log that cannot be opened
    // with IoError "<log>: <reason>", one that cannot be read with IoError "ReadFile failed:
    // <log>: <reason>", and a commit byte other than 0 and 1 with Corrupted "<log>: Corrupted
    // log".
    static Result<bool> find_committed_wal(const std::filesystem::path& db_path,
                                           FileSystem& fs = posix_file_system());
    // Replays the committed log beside `db_path` into `file` if it is whole, syncs the file and
    // removes the log; returns the number of pages written. A log that is not committed is
    // removed and 0 returned; no log at all fails with IoError "Cannot open WAL for recovery".
    // Otherwise as apply_and_remove.
    static Result<uint32_t> recover(const std::filesystem::path& db_path, File& file);
    // Replays the committed logs under the names `db_paths` gives (in that order) into `file` and
    // removes each. For the logs an open applies, and for those of a file about to be replaced
    // (left in place, a log would be replayed again over newer pages). Every log is found, judged
    // whole (see the format above; the replay bound of a later log counts the pages an earlier
    // one adds) and its removal checked before any is applied: a refusal leaves the file and every
    // log as they were; so does a file that cannot be opened for writing (IoError "<log>:
    // Committed log cannot be applied: <file>: <reason>"). After that a log that cannot be
    // replayed fails the call and is kept, and one that cannot be removed fails it with IoError
    // "Cannot remove stale log: <log>: <reason>" and is kept. Uncommitted logs are left alone,
    // and with no committed log the file is not written at all.
    static Status apply_and_remove(const std::vector<std::filesystem::path>& db_paths, File& file);

private:
    FileSystem* fs_;
    int handle_ = -1;
    std::filesystem::path path_;
    bool removal_unsynced_ = false;  // deleted by close, folder not synced since
};

// True for an image that may be replayed at `id`: when id is 0 a database header page
// (is_header_image, core/page.h), else a page whose checksum holds and whose own id field
// is `id`.
bool wal_image_valid(uint64_t id, const uint8_t* image);

}  // namespace tivra
