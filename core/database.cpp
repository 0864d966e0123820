#include "core/database.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "core/page.h"
#include "core/tree_pages.h"
#include "core/wal.h"

namespace tivra {

// --- header -------------------------------------------------------------------------------

void FileHeader::init_defaults() {
    std::memcpy(magic, kHeaderMagic, sizeof magic);
    version = kFileVersion;
    page_size = kPageSize;
    page_count = 1;
    reserved1 = reserved2 = reserved3 = 0;
    for (uint64_t& r : roots) r = 0;
}

void FileHeader::serialize(uint8_t* page) const {
    std::memcpy(page, magic, 4);
    store_u32(page + 4, version);
    store_u32(page + kHeaderPageSizeOffset, page_size);
    store_u64(page + 12, page_count);
    store_u64(page + 20, reserved1);
    for (size_t i = 0; i < kTreeCount; ++i) store_u64(page + 28 + 8 * i, roots[i]);
    store_u64(page + 68, reserved2);
    store_u64(page + 76, reserved3);
    store_u32(page + 84, free_count);
    const size_t n = std::min<size_t>(free_count, kMaxHeaderFreeIds);
    for (size_t i = 0; i < n; ++i) store_u64(page + 88 + 8 * i, free_ids[i]);
    stamp_header_page(page);
}

void FileHeader::deserialize(const uint8_t* page) {
    std::memcpy(magic, page, 4);
    version = load_u32(page + 4);
    page_size = load_u32(page + kHeaderPageSizeOffset);
    page_count = load_u64(page + 12);
    reserved1 = load_u64(page + 20);
    for (size_t i = 0; i < kTreeCount; ++i) roots[i] = load_u64(page + 28 + 8 * i);
    reserved2 = load_u64(page + 68);
    reserved3 = load_u64(page + 76);
    free_count = load_u32(page + 84);
    const size_t n = std::min<size_t>(free_count, kMaxHeaderFreeIds);
    for (size_t i = 0; i < kMaxHeaderFreeIds; ++i) free_ids[i] = i < n ? load_u64(page + 88 + 8 * i) : 0;
}

bool FileHeader::is_valid() const {
    return std::memcmp(magic, kHeaderMagic, sizeof magic) == 0 && page_size == kPageSize;
}

bool is_header_as_written(const uint8_t* page) {
    FileHeader header;
    header.deserialize(page);
    return header.is_valid() && header.version == kFileVersion && header.page_count == 1 &&
           header.reserved1 == 0 && header.reserved2 == 0 && header.reserved3 == 0;
}

bool is_new_database_start(const uint8_t* start, uint64_t size) {
    if (size > kPageSize || size % kSectorSize != 0) return false;
    std::array<uint8_t, kPageSize> fresh{};
    FileHeader header;
    header.init_defaults();
    header.serialize(fresh.data());
    for (size_t at = 0; at < size; at += kSectorSize) {
        const uint8_t* sector = start + at;
        const bool zero = std::all_of(sector, sector + kSectorSize, [](uint8_t b) { return b == 0; });
        if (!zero && !std::equal(sector, sector + kSectorSize, fresh.begin() + static_cast<std::ptrdiff_t>(at)))
            return false;
    }
    return true;
}

// --- database -----------------------------------------------------------------------------

std::filesystem::path Database::mirror_path(const std::filesystem::path& path) {
    return std::filesystem::path(path.string() + ".mirror");
}

Database::~Database() {
    close();
}

void Database::make_cache(const std::filesystem::path& path) {
    cache_ = std::make_unique<PageCache>(&file_, kCachePages);
    cache_->set_page_check(node_page_sound);  // every tree of the database is in byte order
    (void)cache_->enable_wal(path);           // only records the path: it cannot fail
    cache_->set_flush_hook(kAutoFlushPages, [this] { (void)flush(); });
}

Result<std::unique_ptr<Database>> Database::create(const std::filesystem::path& path, bool mirror,
                                                   FileSystem& fs, const DatabaseCreate& how) {
    std::unique_ptr<Database> db(new Database(fs));
    // Through a symbolic link the log is kept under the name of the file the link leads to; an
    // earlier writer may have left one under the link's own name. The file opened is the one
    // under that same name, taken without following a link, so the two cannot part. A new file
    // is made under the name itself: a link there is a taken name.
    const std::filesystem::path log_owner = how.new_file ? path : Wal::log_owner(path, fs);
    const std::vector<std::filesystem::path> log_names = Wal::log_names(path, log_owner);
    // Something other than a file under a log's name is left alone, and the database is not
    // created (or emptied) beside it.
    for (const auto& name : log_names) {
        auto log_found = Wal::find_committed_wal(name, fs);
        if (!log_found) return Failure(log_found.error());
    }
    // A log left by an earlier crash belongs to the old content: replaying it over the new file
    // would bring old pages (and an old header) back. It must go, so a folder that does not let
    // it go fails the call before anything is created or emptied.
    for (const auto& name : log_names) {
        const std::string log = Wal::log_path(name).string();
        if (!fs.exists(log)) continue;
        if (const int err = fs.removable(log); err != 0)
            return Failure(stale_log_error(log, err));
    }
    // An existing file is emptied only once its logs are applied and gone, under its lock; a
    // file that was not there is made here, and a failure below removes it again. Which of the
    // two it is, the open itself tells: a file another process put there just before is not
    // this call's to remove.
    Status opened = db->file_.open(log_owner, FileOpenMode{.create = true,
                                                           .new_only = how.new_file,
                                                           .follow_link = false,
                                                           .permissions = how.permissions,
                                                           .empty_existing = false});
    if (!opened) return Failure(opened.error());
    const bool made_here = db->file_.created();
    // A file this call made is not left behind half made, while its name still leads to it.
    auto fail = [&](const Error& error) -> Result<std::unique_ptr<Database>> {
        if (made_here && db->file_.check_name() == 0) fs.remove(log_owner.string());
        return Failure(error);
    };
    // What is committed stays until the file is emptied: a failure below (the emptying
    // included) leaves the file with its logs applied, as the next open would give it, instead
    // of a file whose committed change went with its log. A file made here has no content such
    // a log could belong to.
    if (!made_here) {
        Status applied = Wal::apply_and_remove(log_names, db->file_);
        if (!applied) return fail(applied.error());
    }
    // Uncommitted logs, and committed ones beside a file made here, go unapplied. A log name
    // that no file can have needs nothing removed (the first write under it is refused).
    for (const auto& name : log_names) {
        const std::string log = Wal::log_path(name).string();
        if (const int err = fs.remove(log); err != 0 && !is_absent_log_error(err))
            return fail(stale_log_error(log, err));
    }
    if (!how.new_file) {
        if (const int err = fs.truncate(db->file_.handle(), 0); err != 0)
            return fail(file_error("Failed to open file", log_owner.string(), err));
    }
    db->header_.init_defaults();
    auto page0 = db->file_.allocate_page();
    if (!page0) return fail(page0.error());
    Status written = db->write_header();
    if (!written) return fail(written.error());
    // The new file and its header are made durable at once: a database that a later flush finds
    // unchanged must still open after a crash.
    Status synced = db->file_.flush();
    if (!synced) return fail(synced.error());
    (void)fs.sync_dir(parent_dir(path));
    db->make_cache(log_owner);
    if (mirror) (void)db->cache_->open_mirror(mirror_path(path), true);
    (void)db->init_trees();  // builds the tree objects only: it cannot fail
    return db;
}

Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& path, bool mirror,
                                                 FileSystem& fs) {
    std::unique_ptr<Database> db(new Database(fs));
    // Through a symbolic link the log is kept under the name of the file the link leads to. The
    // link is resolved once, and the file opened is the one under that name (taken without
    // following a link), so that a link re-pointed meanwhile cannot pair this file with another
    // file's log.
    const std::filesystem::path log_owner = Wal::log_owner(path, fs);
    Status opened = db->file_.open(log_owner, FileOpenMode{.follow_link = false, .write = false});
    if (!opened) return Failure(opened.error());
    // The logs are replayed under the lock just taken, before anything is read: a log under the
    // link's own name, left by an earlier writer, first (the log under the file's own name, the
    // one writers keep now, has the last word), and each is removed, since no flush of this
    // database would ever replace the first. Both are judged whole before either is applied, so
    // that a refusal leaves the file and both logs as they were.
    Status applied = Wal::apply_and_remove(Wal::log_names(path, log_owner), db->file_);
    if (!applied) return Failure(applied.error());
    Status read = db->read_header();
    if (!read) return Failure(read.error());
    db->make_cache(log_owner);
    if (mirror) {
        const std::filesystem::path mpath = mirror_path(path);
        const bool existed = fs.exists(mpath.string());
        if (db->cache_->open_mirror(mpath, !existed) && existed) (void)db->cache_->repair_from_mirror();
    }
    // Free ids come from the file and are not trusted: 0, ids past the end, roots and repeats
    // would hand out the header or a live page.
    auto count = db->file_.page_count();
    if (!count) {
        db->cache_.reset();
        return Failure(count.error());
    }
    const uint64_t pages = *count;
    std::vector<uint64_t> free;
    std::unordered_set<uint64_t> seen;
    const size_t n = std::min<size_t>(db->header_.free_count, kMaxHeaderFreeIds);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t id = db->header_.free_ids[i];
        if (id == 0 || id >= pages || !seen.insert(id).second) continue;
        if (std::find(std::begin(db->header_.roots), std::end(db->header_.roots), id) !=
            std::end(db->header_.roots)) {
            continue;
        }
        free.push_back(id);
    }
    // A page that the trees name twice would be changed along one path under the other's feet:
    // such a file is refused. Nor may a free id name a page a tree uses: the next allocation
    // would overwrite live records. When the trees cannot be walked whole, no id can be trusted
    // and none is reused (the pages stay unused rather than risk a live one).
    auto walked = walk_tree_pages(*db->cache_, db->header_.roots, kTreeCount, pages);
    if (!walked) {
        // A file refused at open is left as it is: closing must not write the header back.
        db->cache_.reset();
        return Failure(walked.error());
    }
    if (!walked->complete) {
        // None is handed out, but the header keeps them as the file has them: a session that
        // writes nothing must leave the file as it was, and one that writes must not drop them
        // (the next open judges them again).
        db->withheld_free_ = std::move(free);
        free.clear();
    } else {
        free.erase(
            std::remove_if(free.begin(), free.end(), [&](uint64_t id) { return walked->is_child(id); }),
            free.end());
    }
    db->cache_->set_free_pages(free);
    (void)db->init_trees();  // builds the tree objects only: it cannot fail
    // The header as this session would write it now. Only a change of the pages, roots or free
    // ids makes a flush write anything: an open and reads leave the file byte for byte as it was,
    // even when the free list was cleaned above (the cleaned list reaches the file with the
    // session's first write).
    db->stored_header_ = db->header_image();
    return db;
}

std::array<uint8_t, kPageSize> Database::header_image() {
    if (cache_) {
        std::vector<uint64_t> free = cache_->free_pages();
        if (!withheld_free_.empty()) {
            free.insert(free.end(), withheld_free_.begin(), withheld_free_.end());
            std::sort(free.begin(), free.end());
            free.erase(std::unique(free.begin(), free.end()), free.end());
        }
        header_.free_count = static_cast<uint32_t>(std::min(free.size(), kMaxHeaderFreeIds));
        for (size_t i = 0; i < kMaxHeaderFreeIds; ++i)
            header_.free_ids[i] = i < header_.free_count ? free[i] : 0;
    }
    std::array<uint8_t, kPageSize> image{};
    header_.serialize(image.data());
    return image;
}

bool Database::unchanged(const std::array<uint8_t, kPageSize>& image) const {
    return cache_->dirty_count() == 0 && !cache_->has_pending_log() && image == stored_header_;
}

Status Database::flush() {
    if (!cache_) return {};
    if (cache_->in_transaction()) return Failure(Error(ErrorCode::NotFound, "Transaction in progress"));
    std::array<uint8_t, kPageSize> image = header_image();
    if (unchanged(image)) return {};
    Status flushed = cache_->flush(image.data());
    if (!flushed) return flushed;
    stored_header_ = image;
    return {};
}

void Database::close() {
    if (cache_) {
        // Uncommitted changes never reach the file.
        if (cache_->in_transaction()) rollback();
        (void)flush();
        for (auto& tree : trees_) tree.reset();
        cache_.reset();
    }
    for (auto& tree : trees_) tree.reset();
    file_.close();
}

void Database::begin() {
    if (!cache_) return;
    std::copy(std::begin(header_.roots), std::end(header_.roots), saved_roots_);
    cache_->begin();
}

Status Database::commit() {
    if (!cache_) return {};
    std::array<uint8_t, kPageSize> image = header_image();
    // A transaction that changed nothing ends here without a log, a header write or a sync, so
    // that a reader of a document it may not write can begin, read and commit.
    if (unchanged(image)) return cache_->commit(nullptr);
    Status committed = cache_->commit(image.data());
    if (!committed) return committed;
    stored_header_ = image;
    return {};
}

void Database::rollback() {
    if (!cache_ || !cache_->in_transaction()) return;
    cache_->rollback();
    std::copy(std::begin(saved_roots_), std::end(saved_roots_), header_.roots);
}

Status Database::init_trees() {
    for (size_t k = 0; k < kTreeCount; ++k) {
        trees_[k] = std::make_unique<BTree>(cache_.get(), &header_.roots[k], compare_bytes);
    }
    return {};
}

Status Database::write_header() {
    std::array<uint8_t, kPageSize> image{};
    header_.serialize(image.data());
    Status written = file_.write_page(0, ByteSpan(image));
    if (written) stored_header_ = image;
    return written;
}

Status Database::read_header() {
    std::array<uint8_t, kPageSize> image{};
    Status read = file_.read_page(0, MutableByteSpan(image));
    if (!read) return read;
    header_.deserialize(image.data());
    if (!header_.is_valid()) {
        return Failure(Error(ErrorCode::Corrupted,
                             file_.path().string() + ": Invalid file header (not a valid .vrld file)"));
    }
    // A header whose stamp fails: one damaged bit among the roots would open another tree, or
    // none, as a success.
    if (!is_header_image(image.data())) return Failure(checksum_error(file_.path()));
    return {};
}

}  // namespace tivra
