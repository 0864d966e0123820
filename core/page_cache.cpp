#include "core/page_cache.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "core/check.h"

namespace tivra {

Error corruption_error(const std::filesystem::path& file, std::string_view what) {
    return Error(ErrorCode::Corrupted, file.string() + ": " + std::string(what));
}

Error checksum_error(const std::filesystem::path& file) {
    return corruption_error(file, "Corrupted page");
}

namespace {

using DirtyList = std::vector<std::pair<uint64_t, const Page*>>;

// Completes `dirty` (sorted by id, not empty) so that it holds every id from `base` to its
// highest one: each missing id gets an entry without a page (null), which is logged and written
// as an empty page. Ids go missing there when a page handed out past the end of the file was
// freed again, or its allocation undone or rolled back. Replay takes no id at or past the file's
// length plus the log's entry count, and a log without such gaps always stays below that.
void fill_gaps_past(uint64_t base, DirtyList& dirty) {
    const auto first = std::lower_bound(dirty.begin(), dirty.end(), base,
                                        [](const auto& entry, uint64_t id) { return entry.first < id; });
    if (first == dirty.end()) return;
    const uint64_t past = dirty.back().first + 1;
    if (past - base == static_cast<uint64_t>(dirty.end() - first)) return;  // no gap
    DirtyList complete(dirty.begin(), first);
    complete.reserve(complete.size() + (past - base));
    uint64_t next = base;
    for (auto it = first; it != dirty.end(); ++it) {
        for (; next < it->first; ++next) complete.emplace_back(next, nullptr);
        complete.push_back(*it);
        next = it->first + 1;
    }
    dirty.swap(complete);
}

// Whether the name `file` was opened under still leads to it; IoError "WriteFile failed: <file>:
// <reason>" when not (see File::check_name).
Status name_held(File& file) {
    if (const int err = file.check_name(); err != 0)
        return Failure(file_error("WriteFile failed", file.path().string(), err));
    return {};
}

}  // namespace

PageCache::PageCache(File* file, size_t capacity) : file_(file), capacity_(capacity) {}

PageCache::~PageCache() = default;

Error PageCache::corrupted(std::string_view what) const {
    return corruption_error(file_->path(), what);
}

Error PageCache::corrupted_page_error() const {
    return corrupted("Corrupted tree page");
}

std::string_view PageCache::words_of(const Error& error) const {
    std::string_view words = error.message;
    const std::string lead = file_->path().string() + ": ";
    if (words.starts_with(lead)) words.remove_prefix(lead.size());
    return words;
}

Status PageCache::enable_wal(const std::filesystem::path& db_path) {
    std::unique_lock exclusive(lock_);
    db_path_ = db_path;
    wal_ = std::make_unique<Wal>(file_->file_system());
    return {};
}

// --- page bookkeeping ---------------------------------------------------------------------

CachedPage& PageCache::insert_page(uint64_t id, const Page& page, bool dirty) {
    auto [it, inserted] = pages_.try_emplace(id);
    CachedPage& cp = it->second;
    if (!inserted) {
        if (cp.listed) lru_.erase(cp.lru_pos);
        if (cp.dirty) --dirty_count_;
    }
    cp.page = page;
    cp.dirty = false;
    cp.listed = false;
    if (dirty) {
        set_dirty(cp);
    } else {
        set_clean(cp, id);
    }
    return cp;
}

void PageCache::drop_page(uint64_t id) {
    auto it = pages_.find(id);
    if (it == pages_.end()) return;
    if (it->second.listed) lru_.erase(it->second.lru_pos);
    if (it->second.dirty) --dirty_count_;
    pages_.erase(it);
}

void PageCache::set_dirty(CachedPage& cp) {
    if (cp.listed) {
        lru_.erase(cp.lru_pos);
        cp.listed = false;
    }
    if (!cp.dirty) {
        cp.dirty = true;
        ++dirty_count_;
    }
}

void PageCache::set_clean(CachedPage& cp, uint64_t id) {
    if (cp.dirty) {
        cp.dirty = false;
        --dirty_count_;
    }
    if (!cp.listed) {
        cp.lru_pos = lru_.insert(lru_.end(), id);
        cp.listed = true;
    }
    TIVRA_DCHECK(lru_.size() + dirty_count_ <= pages_.size());
}

PageCache::PageMap::node_type PageCache::evict_if_needed() {
    // Only clean pages are listed: dirty pages are never written in place here. A page hit since
    // it last came to the back of the list goes to the back once more instead of leaving.
    if (pages_.size() < capacity_ || lru_.empty()) return {};
    for (size_t passes = lru_.size(); passes > 0; --passes) {
        CachedPage& front = pages_.find(lru_.front())->second;
        if (!front.referenced.exchange(false, std::memory_order_relaxed)) break;
        lru_.splice(lru_.end(), lru_, front.lru_pos);
    }
    const uint64_t victim = lru_.front();
    lru_.pop_front();
    auto node = pages_.extract(victim);
    TIVRA_DCHECK(!node.mapped().dirty);  // listed, so clean: no dirty count to adjust
    return node;
}

Status PageCache::load_page(uint64_t id) {
    auto it = pages_.find(id);
    if (it != pages_.end()) {
        CachedPage& cp = it->second;
        if (cp.listed) lru_.splice(lru_.end(), lru_, cp.lru_pos);
        return {};
    }
    if (id == 0 || id >= kMaxPageId) return Failure(corrupted_page_error());
    if (id >= file_pages_) {
        auto count = file_->page_count();
        if (!count) return Failure(count.error());
        file_pages_ = *count;
        if (id >= file_pages_) return Failure(corrupted_page_error());
    }
    PageMap::node_type spare = evict_if_needed();
    std::array<uint8_t, kPageSize> image;
    Status read = read_mirrored_locked(id, image.data());
    if (!read) return read;
    CachedPage* slot = nullptr;
    if (spare) {
        spare.key() = id;
        CachedPage& reused = spare.mapped();
        reused.dirty = false;
        reused.listed = false;
        reused.referenced.store(false, std::memory_order_relaxed);
        slot = &pages_.insert(std::move(spare)).position->second;
    } else {
        slot = &pages_.try_emplace(id).first->second;
    }
    CachedPage& cp = *slot;
    cp.page.header = PageHeader::deserialize(image.data());
    std::memcpy(cp.page.body.data(), image.data() + kPageHeaderSize, kPageBodySize);
    set_clean(cp, id);
    // A page from the file is untrusted: one that breaks the rules of its kind never enters the
    // cache, so nothing is read from it or written on the strength of it.
    if (page_check_ != nullptr && !page_check_(cp.page)) {
        drop_page(id);
        return Failure(corrupted_page_error());
    }
    return {};
}

Result<const Page*> PageCache::get_page(uint64_t id) {
    {
        std::shared_lock shared(lock_);
        auto it = pages_.find(id);
        if (it != pages_.end()) {
            it->second.referenced.store(true, std::memory_order_relaxed);
            return static_cast<const Page*>(&it->second.page);
        }
    }
    std::unique_lock exclusive(lock_);
    Status loaded = load_page(id);
    if (!loaded) return Failure(loaded.error());
    return static_cast<const Page*>(&pages_.find(id)->second.page);
}

void PageCache::save_for_operation(uint64_t id, const CachedPage& cp) {
    if (op_depth_ == 0) return;
    if (std::find(op_allocated_.begin(), op_allocated_.end(), id) != op_allocated_.end()) return;
    for (const SavedPage& s : op_saved_) {
        if (s.id == id) return;
    }
    op_saved_.push_back(SavedPage{id, cp.page, cp.dirty});
}

Status PageCache::writable_locked() {
    const int err = file_->open_for_writing();
    if (err != 0) return Failure(file_error("Failed to open file", file_->path().string(), err));
    return {};
}

void PageCache::save_for_transaction(uint64_t id, const CachedPage& cp) {
    // Pages allocated by the transaction need no before-image: rollback drops them.
    if (in_txn_ && !txn_allocated_.count(id) && !before_images_.count(id)) {
        before_images_.emplace(id, BeforeImage{cp.page, cp.dirty});
        txn_ids_.push_back(id);
    }
}

Result<Page*> PageCache::get_page_mut(uint64_t id) {
    std::unique_lock exclusive(lock_);
    if (Status writable = writable_locked(); !writable) return Failure(writable.error());
    Status loaded = load_page(id);
    if (!loaded) return Failure(loaded.error());
    CachedPage& cp = pages_.find(id)->second;
    save_for_operation(id, cp);
    save_for_transaction(id, cp);
    set_dirty(cp);
    return &cp.page;
}

Result<uint64_t> PageCache::allocate_page(uint16_t type) {
    std::unique_lock exclusive(lock_);
    if (Status writable = writable_locked(); !writable) return Failure(writable.error());
    uint64_t id = 0;
    bool from_free = false;
    if (!free_ids_.empty()) {
        id = *free_ids_.begin();
        free_ids_.erase(free_ids_.begin());
        from_free = true;
    } else {
        if (end_id_ == 0) {
            auto count = file_->page_count();
            if (!count) return Failure(count.error());
            file_pages_ = *count;
            end_id_ = *count;
        }
        if (end_id_ + 1 >= kMaxPageId) {
            return Failure(Error(ErrorCode::IoError, "Failed to seek for page allocation"));
        }
        id = end_id_++;
    }
    Page page;
    page.header.page_id = id;
    page.header.type = type;
    insert_page(id, page, true);
    // Only ids that were free at `begin` (or are new) go back to the free set on rollback; an id
    // freed inside the transaction and taken again is restored from its before-image instead.
    if (in_txn_ && (!from_free || txn_free_ids_.count(id))) txn_allocated_.insert(id);
    if (op_depth_ > 0) op_allocated_.push_back(id);
    return id;
}

void PageCache::free_page(uint64_t id) {
    std::unique_lock exclusive(lock_);
    if (id == 0) return;
    auto it = pages_.find(id);
    if (it == pages_.end() && (in_txn_ || op_depth_ > 0)) {
        // The page's content must come back on rollback or undo: load it first.
        if (load_page(id)) it = pages_.find(id);
    }
    if (it != pages_.end()) {
        save_for_operation(id, it->second);
        save_for_transaction(id, it->second);
    }
    drop_page(id);
    free_ids_.insert(id);
    if (op_depth_ > 0) op_freed_.push_back(id);
}

// --- operations ---------------------------------------------------------------------------

void PageCache::begin_operation() {
    std::unique_lock exclusive(lock_);
    if (op_depth_++ == 0) {
        op_saved_.clear();
        op_allocated_.clear();
        op_freed_.clear();
    }
}

void PageCache::end_operation(bool ok) {
    std::unique_lock exclusive(lock_);
    if (op_depth_ == 0) return;
    if (--op_depth_ > 0) {
        // An inner failure fails the outer operation too, which then undoes everything.
        return;
    }
    if (!ok) undo_operation();
    op_saved_.clear();
    op_allocated_.clear();
    op_freed_.clear();
}

void PageCache::undo_operation() {
    // Ids the operation allocated were free (or new) before it: they become free again.
    for (uint64_t id : op_allocated_) {
        drop_page(id);
        free_ids_.insert(id);
    }
    // Ids it freed that it did not allocate were live before it.
    for (uint64_t id : op_freed_) {
        if (std::find(op_allocated_.begin(), op_allocated_.end(), id) == op_allocated_.end()) {
            free_ids_.erase(id);
        }
    }
    for (const SavedPage& s : op_saved_) insert_page(s.id, s.page, s.dirty);
}

void PageCache::set_flush_hook(size_t threshold, std::function<void()> hook) {
    std::unique_lock exclusive(lock_);
    flush_threshold_ = threshold;
    flush_hook_ = std::move(hook);
}

void PageCache::operation_boundary() {
    bool due = false;
    {
        std::shared_lock shared(lock_);
        due = op_depth_ == 0 && !in_txn_ && flush_hook_ && dirty_count_ > flush_threshold_;
    }
    // The hook flushes through the cache, which takes the lock itself.
    if (due) flush_hook_();
}

bool PageCache::in_transaction() const {
    std::shared_lock shared(lock_);
    return in_txn_;
}

size_t PageCache::dirty_count() const {
    std::shared_lock shared(lock_);
    return dirty_count_;
}

size_t PageCache::cached_count() const {
    std::shared_lock shared(lock_);
    return pages_.size();
}

bool PageCache::has_pending_log() const {
    std::shared_lock shared(lock_);
    return pending_log_;
}

// --- flush and transactions ---------------------------------------------------------------

Status PageCache::apply_pending_log() {
    if (!pending_log_) return {};
    if (wal_) wal_->release();
    auto replayed = Wal::recover(db_path_, *file_);
    if (!replayed) return Failure(replayed.error());
    pending_log_ = false;
    return {};
}

Status PageCache::flush_locked(const uint8_t* header, Logged& logged) {
    logged = Logged::No;
    // A committed log left by an earlier failure is the only record of a torn file: apply it
    // before a new log replaces it.
    Status applied = apply_pending_log();
    if (!applied) return applied;

    // The dirty pages in ascending id order, their images stamped and laid end to end: the
    // log's entries, then the in-place writes as one forward sweep over the file.
    DirtyList dirty;
    dirty.reserve(dirty_count_);
    for (auto& [id, cp] : pages_) {
        if (cp.dirty) dirty.emplace_back(id, &cp.page);
    }
    if (dirty.empty() && header == nullptr) return {};
    // No log is made for a file that cannot be written.
    if (Status writable = writable_locked(); !writable) return writable;
    // Every log ends with the header image: replay refuses a log without it (a log cut short
    // with its count lowered to match would otherwise pass as whole).
    if (wal_ && header == nullptr) return Failure(Error(ErrorCode::IoError, "WAL needs the header image"));
    std::sort(dirty.begin(), dirty.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Pages past the end of the file: the log must cover every id from the end to the highest.
    // No clean page is cached there (loads refuse ids past the end), so none is overwritten.
    if (wal_ && !dirty.empty() && dirty.back().first >= file_pages_) {
        auto count = file_->page_count();
        if (!count) return Failure(count.error());
        fill_gaps_past(*count, dirty);
    }
    const size_t page_entries = dirty.size();
    std::vector<uint64_t> ids;
    ids.reserve(page_entries + 1);
    std::vector<uint8_t> images((page_entries + (header != nullptr ? 1 : 0)) * kPageSize);
    for (size_t i = 0; i < page_entries; ++i) {
        uint8_t* image = images.data() + i * kPageSize;
        if (dirty[i].second != nullptr) {
            dirty[i].second->serialize(image);
        } else {
            Page empty;
            empty.header.page_id = dirty[i].first;
            empty.serialize(image);
        }
        stamp_crc(image);
        ids.push_back(dirty[i].first);
    }
    if (header != nullptr) {
        std::memcpy(images.data() + page_entries * kPageSize, header, kPageSize);
        ids.push_back(0);
    }

    if (wal_) {
        Status log_made = write_log(ids, images.data(), logged);
        if (!log_made) return log_made;
    }
    Status written;
    for (size_t i = 0; i < ids.size() && written; ++i) {
        const uint8_t* image = images.data() + i * kPageSize;
        written = i < page_entries ? write_mirrored_locked(ids[i], image)
                                   : file_->write_page(0, ByteSpan(image, kPageSize));
    }
    if (written) {
        // The writes reached the highest dirty id; ids handed out past it (an undone or rolled
        // back allocation) still get their place in the file.
        if (page_entries != 0) file_pages_ = std::max(file_pages_, ids[page_entries - 1] + 1);
        written = grow_file();
    }
    if (!written) {
        if (wal_) {
            wal_->release();
            pending_log_ = true;
        }
        return written;
    }
    Status synced = file_->flush();
    if (!synced) {
        // The data may not have reached the device: keep the log, and the pages dirty.
        if (wal_) {
            wal_->release();
            pending_log_ = true;
        }
        return synced;
    }
    for (auto& [id, cp] : pages_) {
        if (cp.dirty) set_clean(cp, id);
    }
    // Inside a transaction the file now holds what a rollback would take back: the pages it
    // restores are to be written again.
    for (auto& [id, before] : before_images_) before.dirty = true;
    // A large transaction may have grown the cache far past its capacity; now that its pages are
    // clean they can go.
    while (pages_.size() > capacity_ && !lru_.empty()) drop_page(lru_.front());
    if (mirror_) (void)mirror_->flush();
    if (wal_) wal_->close();
    return {};
}

Status PageCache::write_log(const std::vector<uint64_t>& ids, const uint8_t* images, Logged& logged) {
    // The log goes under the file's name: when another program has renamed a file over it since
    // the open, the log would be replayed into that file. Nothing is written then.
    if (Status named = name_held(*file_); !named) return named;
    Status created = wal_->create(db_path_);
    if (!created) return created;
    Status written = wal_->write(ids, images);
    if (!written) {
        wal_->close();
        return written;
    }
    // The name may have gone between that look and the commit, the log with it: to another
    // file renamed over the name, or along with its folder. A second look, now that the log is
    // committed, tells: the flush fails then, as if the first look had found the name gone, and
    // its commit is taken back through the log's own handle, wherever the log now is, so that
    // nothing of it is ever applied, there or beside that other file. Only a log whose commit
    // cannot be taken back stays committed: the change is pending, applied first by the next
    // flush (or by the next open of the name), and the failure says so.
    Status named = name_held(*file_);
    if (named) {
        logged = Logged::Committed;
        return named;
    }
    if (Status taken_back = wal_->take_back(); !taken_back) {
        wal_->release();
        pending_log_ = true;
        logged = Logged::KeptAfterRefusal;
        return Failure(Error(
            named.error().code,
            named.error().message +
                "; the change could not be taken back and stays pending: " + taken_back.error().message));
    }
    return named;
}

Status PageCache::grow_file() {
    if (end_id_ <= file_pages_) return {};
    auto count = file_->page_count();
    if (!count) return Failure(count.error());
    // Ids handed out past the highest page written (then freed, undone or rolled back) get
    // empty stamped pages, not zeros: every page of the file other than the header passes its
    // checksum, so a failing one always means damage.
    std::array<uint8_t, kPageSize> image{};
    for (uint64_t id = *count; id < end_id_; ++id) {
        Page empty;
        empty.header.page_id = id;
        empty.serialize(image.data());
        stamp_crc(image.data());
        Status written = write_mirrored_locked(id, image.data());
        if (!written) return written;
    }
    file_pages_ = end_id_;
    return {};
}

Status PageCache::flush(const uint8_t* header) {
    std::unique_lock exclusive(lock_);
    Logged logged = Logged::No;
    return flush_locked(header, logged);
}

void PageCache::begin() {
    std::unique_lock exclusive(lock_);
    in_txn_ = true;
    txn_ids_.clear();
    before_images_.clear();
    txn_allocated_.clear();
    txn_free_ids_ = free_ids_;
}

Status PageCache::commit(const uint8_t* header) {
    std::unique_lock exclusive(lock_);
    Logged logged = Logged::No;
    Status flushed = flush_locked(header, logged);
    if (!flushed && logged == Logged::No) return flushed;
    in_txn_ = false;
    txn_ids_.clear();
    before_images_.clear();
    txn_allocated_.clear();
    txn_free_ids_.clear();
    // A committed transaction is durable whatever the in-place writes gave (the kept log is
    // applied later); only a commit refused after its commit point whose log stays is told.
    return logged == Logged::KeptAfterRefusal ? flushed : Status();
}

void PageCache::rollback() {
    std::unique_lock exclusive(lock_);
    if (!in_txn_) return;
    // Each page comes back as it was at begin, dirty only if it was then: what the file holds
    // of it has not changed since, so a rollback leaves nothing to write.
    for (uint64_t id : txn_ids_) {
        const BeforeImage& before = before_images_.at(id);
        insert_page(id, before.page, before.dirty);
    }
    for (uint64_t id : txn_allocated_) drop_page(id);
    free_ids_ = txn_free_ids_;
    give_back_allocated();
    in_txn_ = false;
    txn_ids_.clear();
    before_images_.clear();
    txn_allocated_.clear();
    txn_free_ids_.clear();
}

void PageCache::give_back_allocated() {
    // The ids the transaction took from the end go back by moving the end back, as far as no
    // page of the file stands there: the file does not grow for them, and the header lists no
    // id it never had. The others (ids a flush inside the transaction wrote) are free again.
    std::vector<uint64_t> grown;
    for (uint64_t id : txn_allocated_) {
        if (!txn_free_ids_.count(id)) grown.push_back(id);
    }
    std::sort(grown.begin(), grown.end());
    while (!grown.empty() && grown.back() + 1 == end_id_ && grown.back() >= file_pages_) {
        --end_id_;
        grown.pop_back();
    }
    free_ids_.insert(grown.begin(), grown.end());
}

std::vector<uint64_t> PageCache::free_pages() const {
    std::shared_lock shared(lock_);
    std::vector<uint64_t> ids(free_ids_.begin(), free_ids_.end());
    std::sort(ids.begin(), ids.end());
    return ids;
}

void PageCache::set_free_pages(const std::vector<uint64_t>& ids) {
    std::unique_lock exclusive(lock_);
    free_ids_.clear();
    for (uint64_t id : ids) {
        if (!pages_.count(id)) free_ids_.insert(id);
    }
}

Result<uint64_t> PageCache::page_count() {
    std::unique_lock exclusive(lock_);
    auto count = file_->page_count();
    if (!count) return count;
    return std::max(*count, end_id_);
}

// --- mirror -------------------------------------------------------------------------------

Status PageCache::open_mirror(const std::filesystem::path& path, bool create) {
    std::unique_lock exclusive(lock_);
    mirror_ = std::make_unique<File>(file_->file_system());
    Status opened = mirror_->open(path, create);
    if (!opened) mirror_.reset();
    return opened;
}

Status PageCache::write_page_mirrored(uint64_t id, const uint8_t* image) {
    std::unique_lock exclusive(lock_);
    return write_mirrored_locked(id, image);
}

Status PageCache::read_page_mirrored(uint64_t id, uint8_t* out) {
    std::unique_lock exclusive(lock_);
    return read_mirrored_locked(id, out);
}

Status PageCache::write_mirrored_locked(uint64_t id, const uint8_t* image) {
    Status written = file_->write_page(id, ByteSpan(image, kPageSize));
    if (!written) return written;
    if (mirror_) {
        auto count = mirror_->page_count();
        if (count) {
            const uint64_t first = *count;
            for (uint64_t grown = 0; count && *count <= id && grown <= id - first; ++grown) {
                if (!mirror_->allocate_page()) break;
                count = mirror_->page_count();
            }
        }
        (void)mirror_->write_page(id, ByteSpan(image, kPageSize));
    }
    return {};
}

Status PageCache::read_mirrored_locked(uint64_t id, uint8_t* out) {
    Status read = file_->read_page(id, MutableByteSpan(out, kPageSize));
    if (read && verify_crc(out)) return {};
    if (mirror_) {
        std::array<uint8_t, kPageSize> copy{};
        if (mirror_->read_page(id, MutableByteSpan(copy)) && verify_crc(copy.data())) {
            std::copy(copy.begin(), copy.end(), out);
            (void)file_->write_page(id, ByteSpan(copy));
            return {};
        }
    }
    // Every page the cache writes carries its checksum, so one that fails it was damaged after
    // it was written: its bytes are never data (a cut leaf link alone would hide the rest of a
    // tree, and the next save would make that loss permanent).
    if (read) return Failure(checksum_error(file_->path()));
    return read;  // the file's own error: names the file and the system's reason
}

Result<uint64_t> PageCache::repair_from_mirror() {
    std::unique_lock exclusive(lock_);
    if (!mirror_) return Failure(Error(ErrorCode::IoError, "Mirror not enabled"));
    auto count = file_->page_count();
    if (!count) return Failure(count.error());
    uint64_t copies = 0;
    std::array<uint8_t, kPageSize> primary{};
    std::array<uint8_t, kPageSize> copy{};
    // Page 0 is left alone on both sides: header writes go to the file only, so the mirror's
    // copy of it is as old as the mirror (or zero), and copying it back over a damaged header
    // would bring back old roots and free ids as a success. A damaged header fails the open.
    for (uint64_t id = 1; id < *count; ++id) {
        const bool primary_good =
            file_->read_page(id, MutableByteSpan(primary)) && verify_crc(primary.data());
        const bool mirror_good = mirror_->read_page(id, MutableByteSpan(copy)) && verify_crc(copy.data());
        if (primary_good && !mirror_good) {
            (void)mirror_->write_page(id, ByteSpan(primary));
            ++copies;
        } else if (mirror_good && !primary_good) {
            (void)file_->write_page(id, ByteSpan(copy));
            ++copies;
        }
    }
    (void)file_->flush();
    (void)mirror_->flush();
    return copies;
}

}  // namespace tivra
