// `Wal`: the write-ahead log that makes a flush of the page cache atomic.
//
// Log file: the database path with ".wal" appended. Layout (little-endian):
//   0   4     magic      "WLOG"
//   4   u32   count      number of entries
//   8   u8    committed  0 while the log is written, 1 once every entry is written and synced
//   9 + 4104 i      u64   page id of entry i
//   17 + 4104 i     4096  the page image of entry i (stamped with its checksum)
// A committed log is exactly 9 + 4104 * count bytes (count at least 1). Entry id 0 carries the
// database header; it is always the last entry and appears nowhere else (every flush logs one),
// and its magic, page size and header stamp vouch for it (a header image of an earlier writer has
// no stamp: see core/database.h). The ids past the end of the database file have no gaps: they
// run from its last page + 1 up to the highest, so every id stays below the file's page count
// plus the number of entries.
//
// The commit point of a flush is the moment the committed byte has been synced: before it the
// log is ignored at open, after it the log is replayed in full. Replaying rewrites whole images,
// so doing it twice gives the same file as doing it once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/file.h"
#include "core/result.h"
#include "platform/file_system.h"

namespace tivra {

inline constexpr size_t kWalHeaderSize = 9;
inline constexpr size_t kWalEntrySize = 8 + kPageSize;  // 4104

using WalEntry = std::pair<uint64_t, std::vector<uint8_t>>;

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
    Status create(const std::filesystem::path& db_path);
    // Writes header and entries, syncs, sets the committed byte and syncs again. Success means
    // the log is durable and committed; any failed step fails the call.
    Status write(const std::vector<WalEntry>& entries);
    // The same log for entries given as ids and their images, `ids.size()` images of kPageSize
    // bytes one after the other.
    Status write(const std::vector<uint64_t>& ids, const uint8_t* images);
    // Closes the handle and deletes the log; never fails.
    void close();
    // Closes the handle and keeps the file (a committed log left for the next open or flush).
    void release();

    // True when the log exists, holds at least 9 bytes, starts with "WLOG" and is committed.
    static bool has_committed_wal(const std::filesystem::path& db_path, FileSystem& fs = posix_file_system());
    // The same, but a FIFO, device or folder under the log's name fails with IoError "WAL is
    // not a regular file: <log path>": the database beside it cannot be opened safely.
    static Result<bool> find_committed_wal(const std::filesystem::path& db_path,
                                           FileSystem& fs = posix_file_system());
    // Replays a committed log into `file` whole, syncs the file and deletes the log; returns the
    // number of pages written. The log is judged whole before anything is written: it must be
    // exactly 9 + 4104 x count bytes long (compared with its size before any entry is read),
    // every entry must vouch for itself (wal_image_valid) and the header image (id 0) must be the
    // last entry and only there. A log that breaks the rule fails with Corrupted "Corrupted log"
    // and leaves log and file as they are; the judging stops at the first entry that fails, so it
    // takes time in proportion to the log's real contents, never to the count it states. A log
    // that is not committed is deleted and 0 returned, and so is a log with an entry at or past
    // the file's page count plus the log's entries (a real log never reaches that far: see
    // PageCache::flush). A failed read, write or sync fails the call and keeps the log.
    static Result<uint32_t> recover(const std::filesystem::path& db_path, File& file);
    // Replays the committed logs under the names `db_paths` gives (in that order) into `file`, as
    // `recover` does, and makes sure each is gone. For the logs an open applies, and for those of a
    // file about to be replaced (left in place, a log would be replayed again over newer pages).
    // Every log is found and judged whole before any is applied: when one is refused (Corrupted
    // "Corrupted log"), cannot be read, or is a FIFO, device or folder (as in
    // `find_committed_wal`), the call fails with the file and every log as they were. After that,
    // a log that cannot be replayed fails the call and is kept, and one that cannot be removed
    // fails it with IoError "Cannot remove stale log: <log path>". Uncommitted logs are left
    // alone.
    static Status apply_and_remove(const std::vector<std::filesystem::path>& db_paths, File& file);

private:
    FileSystem* fs_;
    int handle_ = -1;
    std::filesystem::path path_;
    bool removal_unsynced_ = false;  // deleted by close, folder not synced since
};

// True for an image that may be replayed at `id`: when id is 0 a header page (magic, page size,
// and a stamp that holds or, from an earlier writer, none), else a page whose checksum holds and
// whose own id field is `id`.
bool wal_image_valid(uint64_t id, const uint8_t* image);

}  // namespace tivra
