// `PageCache`: a database's cache of pages between the B+Trees and the database file.
//
// - Up to `capacity` clean pages are kept with least-recently-used replacement. A hit through
//   `get_page` takes only the shared lock: it does not reorder the list but marks the page, and
//   eviction passes over a marked page once (second chance), so that the root and the upper
//   levels of the trees, which are only ever read, stay cached.
// - No-steal: a changed (dirty) page is never written in place before a flush. When every
//   cached page is dirty the cache grows instead of evicting; the database bounds that growth by
//   flushing between operations.
// - A flush writes every dirty page (and, from the database, the header page) to the write-ahead
//   log, makes the log durable and committed, then writes the pages in place, syncs the file and
//   deletes the log. If anything fails after the commit point the log is kept ("pending") and the
//   next flush, or the next open, applies it first.
// - Transactions: `begin` .. `rollback` restores exactly the pages and free ids of `begin`,
//   each page clean or dirty as it was then, so that a rollback leaves nothing to write.
// - Operations: `begin_operation` .. `end_operation(false)` undoes one tree operation that failed
//   part-way (pages it changed, ids it allocated or freed), so a failure never leaves a half-split
//   tree behind.
// - Untrusted ids: page 0 (the file header) and ids at or past the end of the file are refused
//   with Corrupted "<file>: Corrupted tree page".
// - Every page read from the file must pass its checksum (or be repaired from the mirror); one
//   that fails is refused with Corrupted "<file>: Corrupted page". Ids handed out by allocation are
//   never read back, and flushes write every page of the file stamped, empty ones included.
//
// A page pointer returned by get_page or get_page_mut stays valid until the caller's next call
// into the cache. Locking: every public member takes `lock_`, shared for a hit in get_page and for
// the read-only queries, exclusive for everything else; the private members run with it held and
// never take it. The flush hook runs without it, since it calls back into the cache. The lock
// keeps the cache's own state whole; the pages themselves are the caller's to share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/file.h"
#include "core/page.h"
#include "core/result.h"
#include "core/wal.h"

namespace tivra {

struct CachedPage {
    Page page;
    bool dirty = false;
    // Position in the clean-page recency list; only clean pages are listed.
    std::list<uint64_t>::iterator lru_pos;
    bool listed = false;
    // Set by a hit under the shared lock: the page gets a second chance before eviction.
    std::atomic<bool> referenced{false};
};

// Damage found in `file`, named like every other refusal: Corrupted "<file>: <what>".
Error corruption_error(const std::filesystem::path& file, std::string_view what);
// A page of `file` whose checksum fails (with no good copy in the mirror): "<file>: Corrupted page".
Error checksum_error(const std::filesystem::path& file);

class PageCache {
public:
    PageCache(File* file, size_t capacity);
    ~PageCache();
    PageCache(const PageCache&) = delete;
    PageCache& operator=(const PageCache&) = delete;

    Status enable_wal(const std::filesystem::path& db_path);

    // Damage met in this cache's file, naming it: Corrupted "<file>: <what>".
    Error corrupted(std::string_view what) const;
    // An id or a page that cannot belong to a tree: Corrupted "<file>: Corrupted tree page".
    Error corrupted_page_error() const;
    // The words of a refusal of this file without its name in front ("Corrupted page" of
    // "<file>: Corrupted page"), to quote it inside another refusal that names the file already.
    std::string_view words_of(const Error& error) const;

    // A check every page read from the file must pass before it is cached; a page that fails it
    // is refused with Corrupted "<file>: Corrupted tree page". None by default.
    using PageCheck = bool (*)(const Page&);
    void set_page_check(PageCheck check) { page_check_ = check; }

    Result<const Page*> get_page(uint64_t id);
    // Marks the page dirty; inside a transaction or an operation its first state is saved.
    // A file opened for reading only is opened for writing at the first change (here, in
    // allocate_page or in a flush): when that is refused, so is the change, with IoError "Failed
    // to open file: <file>: <reason>", and nothing is changed.
    Result<Page*> get_page_mut(uint64_t id);
    // A zeroed page of the given type, dirty, from the free ids or past the end of the file. A
    // new id lives in the cache until the next flush, which lengthens the file to cover every id
    // handed out before it writes anything.
    Result<uint64_t> allocate_page(uint16_t type);
    // Drops the page (its content is discarded) and makes its id free for reuse.
    void free_page(uint64_t id);

    // Writes every dirty page through the log. `header` (4096 bytes) is logged as the last entry
    // with id 0 and written in place with the pages. It may be null only in a cache without a
    // log: replay refuses a log that does not end with the header image, so a flush through the
    // log without one fails with IoError "WAL needs the header image" and writes nothing. Ids
    // past the end of the file that no dirty page holds (handed out, then freed or undone) are
    // logged and written as empty pages up to the highest dirty id, so that replay can bound
    // every id it trusts. Before the log is made, and again once it is committed, the file's
    // name must still lead to the file (see File::check_name): otherwise the flush fails with
    // IoError "WriteFile failed: <file>: <reason>" ("another file has taken its name since it
    // was opened", "No such file or directory", ...) and writes nothing in place, so that no
    // flush is done into a file that has lost its name. A log already committed then has its
    // commit taken back (Wal::take_back) before it is removed; when that fails, the log stays
    // committed and pending (applied first by the next flush) and the message adds "; the change
    // could not be taken back and stays pending: <why>".
    Status flush(const uint8_t* header = nullptr);

    void begin();
    // Flushes the transaction's pages. Once the log is committed the transaction is durable and
    // ends, and the commit succeeds even if the in-place writes then fail (the kept log is applied
    // by the next flush or open). A failure before that point, or a commit refused by the look at
    // the name after it and taken back (see flush), leaves the transaction running, so that the
    // caller can retry or roll back. A refused commit whose log stays pending ends the
    // transaction and fails, saying so. A null `header` (the header did not change) with
    // no dirty page and no pending log ends the transaction without writing anything.
    Status commit(const uint8_t* header = nullptr);
    void rollback();
    bool in_transaction() const;

    std::vector<uint64_t> free_pages() const;
    void set_free_pages(const std::vector<uint64_t>& ids);
    // Pages of the file, counting the ids handed out past its end and not yet flushed.
    Result<uint64_t> page_count();

    // The optional mirror file: a second copy of every page written.
    Status open_mirror(const std::filesystem::path& path, bool create);
    // The page in the file and, when there is a mirror, in the mirror too. A mirror that cannot
    // be written does not fail the write: the primary file is the database.
    Status write_page_mirrored(uint64_t id, const uint8_t* image);
    // The page from the file, or from the mirror when the file's copy fails its checksum;
    // Corrupted "<file>: Corrupted page" when no copy passes it.
    Status read_page_mirrored(uint64_t id, uint8_t* out);
    // Copies each page that fails its checksum on one side from the other side, where it passes.
    // Page 0 (the header, which the mirror does not carry) is never copied either way.
    Result<uint64_t> repair_from_mirror();

    // One tree operation. Nested calls join the outermost one. `end_operation(false)` undoes
    // everything the operation changed in the cache.
    void begin_operation();
    void end_operation(bool ok);

    // Called at the start of a changing tree operation: outside a transaction, once more than
    // `threshold` pages are dirty, `hook` runs (the database flushes itself there).
    void set_flush_hook(size_t threshold, std::function<void()> hook);
    void operation_boundary();

    size_t dirty_count() const;
    size_t cached_count() const;
    // A committed log that a failed flush left behind and that has not been applied yet.
    bool has_pending_log() const;
    size_t capacity() const { return capacity_; }  // fixed at construction

private:
    struct SavedPage {
        uint64_t id;
        Page page;
        bool dirty;
    };
    // A page as the transaction found it.
    struct BeforeImage {
        Page page;
        bool dirty;
    };

    Status load_page(uint64_t id);
    using PageMap = std::unordered_map<uint64_t, CachedPage>;
    // Takes the eviction victim out of the map when the cache is full: its entry (4 KiB) is
    // reused for the page being loaded instead of being freed and allocated again.
    PageMap::node_type evict_if_needed();
    CachedPage& insert_page(uint64_t id, const Page& page, bool dirty);
    void drop_page(uint64_t id);
    void set_dirty(CachedPage& cp);
    void set_clean(CachedPage& cp, uint64_t id);
    void save_for_operation(uint64_t id, const CachedPage& cp);
    void save_for_transaction(uint64_t id, const CachedPage& cp);
    // At rollback: the ids the transaction allocated are free again (see rollback).
    void give_back_allocated();
    void undo_operation();
    // How far a flush went with its log: none committed (or its commit taken back), so nothing
    // of it is applied; committed, so the change is durable; or committed, then refused by the
    // look at the name and not taken back, so the change is pending and the flush fails.
    enum class Logged { No, Committed, KeptAfterRefusal };
    Status flush_locked(const uint8_t* header, Logged& logged);
    // Makes the flush's log, committed, while the file's name leads to the file (see flush);
    // `logged` tells what stays of it.
    Status write_log(const std::vector<uint64_t>& ids, const uint8_t* images, Logged& logged);
    // Makes the file writable (see get_page_mut).
    Status writable_locked();
    // Lengthens the file to cover every id handed out, with empty stamped pages.
    Status grow_file();
    Status apply_pending_log();
    // write_page_mirrored and read_page_mirrored with the lock held.
    Status write_mirrored_locked(uint64_t id, const uint8_t* image);
    Status read_mirrored_locked(uint64_t id, uint8_t* out);

    File* file_;
    std::unique_ptr<File> mirror_;
    std::unique_ptr<Wal> wal_;
    std::filesystem::path db_path_;
    mutable std::shared_mutex lock_;
    const size_t capacity_;
    uint64_t file_pages_ = 0;  // pages known to exist in the file
    // One past the highest id handed out by growth (0 until the first one); the next flush
    // lengthens the file to it.
    uint64_t end_id_ = 0;
    PageMap pages_;
    std::list<uint64_t> lru_;  // clean pages, least recently used first
    std::unordered_set<uint64_t> free_ids_;
    size_t dirty_count_ = 0;
    bool pending_log_ = false;

    bool in_txn_ = false;
    std::vector<uint64_t> txn_ids_;
    std::unordered_map<uint64_t, BeforeImage> before_images_;
    std::unordered_set<uint64_t> txn_allocated_;
    std::unordered_set<uint64_t> txn_free_ids_;

    int op_depth_ = 0;
    std::vector<SavedPage> op_saved_;
    std::vector<uint64_t> op_allocated_;
    std::vector<uint64_t> op_freed_;

    size_t flush_threshold_ = 0;
    std::function<void()> flush_hook_;
    PageCheck page_check_ = nullptr;
};

}  // namespace tivra
