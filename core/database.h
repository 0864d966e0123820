// `Database`: one ".vrld" database file opened for use: the locked file, its header on page 0, a
// page cache of 256 pages with its write-ahead log, an optional mirror, and five B+Trees whose
// root page ids live in the header.
//
// Page 0, the file header (little-endian, packed):
//   0    4        magic       "VRLD"
//   4    u32      version     0x00010000
//   8    u32      page_size   4096
//   12   u64      page_count  written as 1 at creation and never changed
//   20   u64      reserved    0
//   28   5 x u64  roots       trees 0..4 (content, style, structure, embedding, event); 0 = empty
//   68   u64      reserved    0
//   76   u64      reserved    0
//   84   u32      free_count  number of free page ids recorded
//   88   8 x n    free_ids    n = min(free_count, 200)
//   ...  zero up to byte 4087
//   4088 4        tag         "HSUM": the checksum below is present
//   4092 u32      checksum    CRC-32 of bytes 0..4091, as on every other page
//
// As this engine writes it: the magic, this version and page size, a page count of 1 and the
// reserved fields at zero (is_header_as_written). A new file is made durable as one header page
// and nothing else, written in sectors of kSectorSize bytes; a crash before its first sync can
// leave each sector zero or as written (is_new_database_start).
//
// The tag and checksum are the one addition to the format since version 0x00010000; the version
// is unchanged. Every header write stamps them (the header image in the log included). A header
// whose last eight bytes are zero comes from an earlier writer and is read as before; any other
// value there that is not the tag with a matching checksum makes the open fail with Corrupted
// "<file>: Corrupted page". A reader that ignores the bytes after the free ids reads every file.
// The stamp sits where earlier writers always write zeros: a header they rewrite (keeping the
// reserved fields as read) loses its stamp instead of carrying a stale one.
//
// Checks at open that need no stamp, so that earlier files are covered too: a root at or past the
// end of the file is Corrupted "<file>: Corrupted tree", and so is a tree whose leftmost leaf has a
// previous leaf or whose rightmost leaf has a next one (a root moved into the middle of a tree or
// onto one of its leaves); see walk_tree_pages.
//
// Durability: a flush or commit logs the dirty pages and then the header image (as entry id 0),
// so that roots and free list reach the file atomically with the pages they describe. Opening
// replays a committed log, under the file's lock, before reading the header; a replay that cannot
// write or sync fails the open and keeps the log, and so does a committed log that cannot be
// applied whole (Corrupted "<log>: Corrupted log", see core/wal.h). The mirror carries pages only:
// header writes go to the file alone, so the mirror never repairs page 0. Only one transaction
// runs at a time; closing with a transaction running rolls it back, and `flush` refuses to run
// inside one.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/btree.h"
#include "core/file.h"
#include "core/page.h"
#include "core/page_cache.h"
#include "core/result.h"
#include "platform/file_system.h"

namespace tivra {

inline constexpr size_t kTreeCount = 5;
inline constexpr size_t kMaxHeaderFreeIds = 200;
inline constexpr uint32_t kFileVersion = 0x00010000;
inline constexpr size_t kCachePages = 256;
// Outside a transaction the database flushes itself between two tree operations once this many
// pages (16 MiB) are dirty, so that the no-steal cache stays bounded.
inline constexpr size_t kAutoFlushPages = 4096;

struct FileHeader {
    char magic[4] = {0, 0, 0, 0};
    uint32_t version = 0;
    uint32_t page_size = 0;
    uint64_t page_count = 0;
    uint64_t reserved1 = 0;
    uint64_t roots[kTreeCount] = {0, 0, 0, 0, 0};
    uint64_t reserved2 = 0;
    uint64_t reserved3 = 0;
    uint32_t free_count = 0;
    uint64_t free_ids[kMaxHeaderFreeIds] = {};

    void init_defaults();
    // Writes the fields into a page that the caller has zeroed and stamps it (tag and checksum).
    void serialize(uint8_t* page) const;
    // Reads at most 200 free ids whatever free_count says; free_count is kept as stored.
    void deserialize(const uint8_t* page);
    // Magic "VRLD" and page size 4096; nothing else is examined (the stamp is checked on the page
    // image, see is_header_image in core/page.h).
    bool is_valid() const;
};

// The sector the file systems in use write in one piece: a crash leaves each sector of a page
// either as it was or as it was written.
inline constexpr size_t kSectorSize = 512;

// Whether `page` holds a file header as this engine writes one (see the format above). Its stamp
// is not asked for: a crash while a header is rewritten may leave sectors of two headers.
bool is_header_as_written(const uint8_t* page);
// Whether a file of `size` bytes that begins with `start` (its first min(size, kPageSize) bytes)
// is what a new database can be before its first sync: nothing, or whole sectors each of which
// is zero or the same sector of the header `Database::create` writes.
bool is_new_database_start(const uint8_t* start, uint64_t size);

// How `Database::create` treats the name it is given.
struct DatabaseCreate {
    // Only a name that nothing has yet: the file is created and locked on one descriptor (a
    // symbolic link under the name is not followed), so no other process can open, lock or
    // replace it first. A name that is taken fails with AlreadyExists and is left as it was;
    // a later failure removes the file again.
    bool new_file = false;
    uint32_t permissions = 0644;  // of a created file, before the umask
};

class Database {
public:
    // Creates (or empties) the file under its lock, removes a stale log, writes the header and
    // makes the new file durable. A FIFO, device or folder under the file's or the log's name,
    // a log that cannot be opened or read, or one that cannot be removed (its folder does not
    // allow it, or the removal fails) fails the call, naming the log, and nothing is created or
    // emptied: a log left beside the new file would be replayed over it at the next open. An
    // existing file keeps what is committed until it is emptied: under its lock its committed
    // logs are applied to it and removed first (as Wal::apply_and_remove does for an open; a log
    // that cannot be applied fails the call and is kept), then the other logs are removed, then
    // the file is emptied. A failure at any step leaves the file as the next open would give it,
    // and its message names the file and gives the reason. Through a symbolic link the log is kept
    // under the name of the file the link leads to (one file, one log, whatever name opens it);
    // a stale log under the link's own name is removed as well. The link is resolved once: the
    // file created is the one under the name the log takes (a link swapped in there since fails
    // the call).
    static Result<std::unique_ptr<Database>> create(const std::filesystem::path& path, bool mirror,
                                                    FileSystem& fs = posix_file_system(),
                                                    const DatabaseCreate& how = {});
    // Opens an existing file under its lock, replaying a committed log first. A FIFO, device or
    // folder under the file's or the log's name fails at once. Through a symbolic link the log
    // is kept under the name of the file the link leads to; a committed log under the link's own
    // name (left by an earlier writer) is replayed too and removed. The link is resolved once, as
    // in `create`: a link re-pointed during the open never brings another file's log into this
    // one. Free ids of the header that name the header, a page past the end, a root, a repeat or a
    // page a tree uses are dropped; when the trees cannot be walked whole, none is handed out and
    // the header keeps them as the file has them. A session that changes nothing writes nothing:
    // the file stays byte for byte as it was, whatever its reads met. Every committed log the
    // open would apply (under the link's name and under the file's) is judged whole before any
    // is applied, and so is its removal (see Wal::apply_and_remove), so a refused open leaves the
    // file and every log as they were. A log that cannot be opened or read (anything but "no such
    // file") fails the open; every failure for a log names the log.
    // Reading needs read access only: the file is opened for reading, and for writing too only
    // when a committed log must be applied (the refusal names the log) or when the session first
    // changes a page (that change is refused, naming the file and the reason; see PageCache).
    static Result<std::unique_ptr<Database>> open(const std::filesystem::path& path, bool mirror,
                                                  FileSystem& fs = posix_file_system());
    static std::filesystem::path mirror_path(const std::filesystem::path& path);

    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Writes every change (pages, roots, free list) durably. Code 3 "Transaction in progress"
    // inside a transaction.
    Status flush();
    // Rolls back a running transaction, flushes (result ignored) and releases the file.
    void close();
    void begin();
    // Makes the transaction's changes durable and ends it. A transaction that changed nothing
    // ends without writing anything (no log, no header, no sync), on a file that may only be
    // read as well.
    Status commit();
    // Restores the state of `begin`; does nothing unless a transaction is running.
    void rollback();
    bool in_transaction() const { return cache_ && cache_->in_transaction(); }

    BTree* content_tree() { return trees_[0].get(); }
    BTree* style_tree() { return trees_[1].get(); }
    BTree* structure_tree() { return trees_[2].get(); }
    BTree* embedding_tree() { return trees_[3].get(); }
    BTree* event_tree() { return trees_[4].get(); }
    BTree* tree(size_t index) { return index < kTreeCount ? trees_[index].get() : nullptr; }

    const FileHeader& header() const { return header_; }
    // For inspection by tools and tests; null after close.
    PageCache* page_cache() { return cache_.get(); }
    File& file() { return file_; }

private:
    explicit Database(FileSystem& fs) : file_(fs) {}

    Status init_trees();
    Status write_header();
    // Reads page 0 into the header: fails with Corrupted when it is no header of this format or
    // its stamp does not hold.
    Status read_header();
    // The header as it must be stored now: roots, and the first 200 free ids of the cache.
    std::array<uint8_t, kPageSize> header_image();
    // Whether nothing is to be written: no dirty page, no pending log, and the header `image`
    // as last stored.
    bool unchanged(const std::array<uint8_t, kPageSize>& image) const;
    void make_cache(const std::filesystem::path& path);

    File file_;
    FileHeader header_;
    std::unique_ptr<PageCache> cache_;
    std::unique_ptr<BTree> trees_[kTreeCount];
    uint64_t saved_roots_[kTreeCount] = {0, 0, 0, 0, 0};
    // Free ids of the file's header that the open could not clear (its walk of the trees was
    // incomplete): never handed out, but kept in every header written, as the file had them.
    std::vector<uint64_t> withheld_free_;
    // The header image last made durable (or found at open), to skip flushes with no change.
    std::array<uint8_t, kPageSize> stored_header_{};
};

}  // namespace tivra
