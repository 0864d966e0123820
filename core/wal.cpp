#include "core/wal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "core/page.h"

namespace tivra {
namespace {

constexpr uint8_t kMagic[4] = {'W', 'L', 'O', 'G'};
// Where the header keeps the committed byte.
constexpr uint64_t kCommittedAt = 8;

}  // namespace

bool is_wal_header(const uint8_t* header) {
    return std::memcmp(header, kMagic, 4) == 0 && header[8] <= 1;
}

bool wal_as_written(const uint8_t* start, uint64_t size) {
    if (size < kWalHeaderSize) return true;
    return is_wal_header(start) && size <= wal_whole_size(load_u32(start + 4));
}

bool wal_header_lost(const uint8_t* start, uint64_t size) {
    return size > kWalHeaderSize && std::all_of(start, start + kWalHeaderSize, [](uint8_t b) { return b == 0; });
}

Error stale_log_error(const std::string& log, int err) {
    return file_error("Cannot remove stale log", log, err);
}

bool wal_image_valid(uint64_t id, const uint8_t* image) {
    if (id >= kMaxPageId) return false;
    if (id == 0) return is_header_image(image);
    return verify_crc(image) && load_u64(image) == id;
}

Wal::~Wal() {
    release();
    // While the database stays open, a log that comes back after a power loss holds exactly what
    // the file holds, and the next log's folder sync makes the removal durable anyway. Once the
    // database is closed the file may be replaced, and a returning log would be replayed over the
    // new content: the removal is made durable here.
    if (removal_unsynced_) (void)fs_->sync_dir(parent_dir(path_));
}

std::filesystem::path Wal::log_path(const std::filesystem::path& db_path) {
    return std::filesystem::path(db_path.string() + std::string(kWalSuffix));
}

std::filesystem::path Wal::log_owner(const std::filesystem::path& db_path, FileSystem& fs) {
    std::string target = fs.resolve_links(db_path.string());
    return target.empty() ? db_path : std::filesystem::path(std::move(target));
}

std::vector<std::filesystem::path> Wal::log_names(const std::filesystem::path& db_path,
                                                  const std::filesystem::path& owner) {
    if (db_path == owner) return {owner};
    return {db_path, owner};
}

Status Wal::create(const std::filesystem::path& db_path) {
    release();
    path_ = log_path(db_path);
    // A log still at the path (one whose deletion failed) is removed rather than emptied: an
    // emptying that never reached the disk could leave its committed header in front of the new
    // entries. A new file starts with nothing of the old one.
    const std::string log = path_.string();
    if (const int err = fs_->remove(log); err != 0 && err != ENOENT)
        return Failure(file_error("Failed to create WAL file", log, err));
    removal_unsynced_ = false;  // the folder sync below covers any earlier removal
    int handle = fs_->open(log, FileSystem::OpenOptions{true, true, true});
    if (handle < 0) return Failure(file_error("Failed to create WAL file", log, -handle));
    handle_ = handle;
    // The log must still be found after a power loss once pages are written in place.
    if (const int err = fs_->sync_dir(parent_dir(path_)); err != 0) {
        close();
        return Failure(file_error("Failed to create WAL file", log, err));
    }
    return {};
}

Status Wal::write(const std::vector<WalEntry>& entries) {
    std::vector<uint64_t> ids;
    std::vector<uint8_t> images;
    ids.reserve(entries.size());
    images.reserve(entries.size() * kPageSize);
    for (const auto& [id, image] : entries) {
        if (image.size() != kPageSize)
            return Failure(file_error("WAL entry data write failed", path_.string(), EINVAL));
        ids.push_back(id);
        images.insert(images.end(), image.begin(), image.end());
    }
    return write(ids, images.data());
}

Status Wal::write(const std::vector<uint64_t>& ids, const uint8_t* images) {
    if (handle_ < 0) return Failure(Error(ErrorCode::IoError, "WAL not open"));
    const std::string log = path_.string();
    if (const int err = fs_->truncate(handle_, 0); err != 0)
        return Failure(file_error("WAL header write failed", log, err));
    uint8_t header[kWalHeaderSize];
    std::memcpy(header, kMagic, 4);
    store_u32(header + 4, static_cast<uint32_t>(ids.size()));
    header[8] = 0;
    if (const int err = write_all(*fs_, handle_, header, sizeof header, 0); err != 0)
        return Failure(file_error("WAL header write failed", log, err));
    // Entries go out in batches of up to 1 MiB; the bytes are the same as one id and one image
    // at a time.
    constexpr size_t kBatch = 256;
    std::vector<uint8_t> buffer(std::min(ids.size(), kBatch) * kWalEntrySize);
    uint64_t offset = kWalHeaderSize;
    for (size_t first = 0; first < ids.size(); first += kBatch) {
        const size_t n = std::min(kBatch, ids.size() - first);
        for (size_t i = 0; i < n; ++i) {
            uint8_t* entry = buffer.data() + i * kWalEntrySize;
            store_u64(entry, ids[first + i]);
            std::memcpy(entry + 8, images + (first + i) * kPageSize, kPageSize);
        }
        if (const int err = write_all(*fs_, handle_, buffer.data(), n * kWalEntrySize, offset); err != 0)
            return Failure(file_error("WAL entry data write failed", log, err));
        offset += n * kWalEntrySize;
    }
    if (const int err = fs_->sync(handle_); err != 0)
        return Failure(file_error("FlushFileBuffers failed", log, err));
    const uint8_t committed = 1;
    if (const int err = write_all(*fs_, handle_, &committed, 1, kCommittedAt); err != 0)
        return Failure(file_error("WAL header write failed", log, err));
    if (const int err = fs_->sync(handle_); err != 0)
        return Failure(file_error("FlushFileBuffers failed", log, err));
    return {};
}

Status Wal::take_back() {
    if (handle_ < 0) return Failure(Error(ErrorCode::IoError, "WAL not open"));
    const std::string log = path_.string();
    const uint8_t not_committed = 0;
    if (const int err = write_all(*fs_, handle_, &not_committed, 1, kCommittedAt); err != 0)
        return Failure(file_error("WAL header write failed", log, err));
    if (const int err = fs_->sync(handle_); err != 0)
        return Failure(file_error("FlushFileBuffers failed", log, err));
    (void)close();
    return {};
}

void Wal::release() {
    if (handle_ >= 0) {
        fs_->close(handle_);
        handle_ = -1;
    }
}

int Wal::close() {
    release();
    if (path_.empty()) return 0;
    const int err = fs_->remove(path_.string());
    if (err == 0) removal_unsynced_ = true;
    return err == ENOENT ? 0 : err;
}

namespace {

// Reads a log's entries in batches of up to 256 (1 MiB); an incomplete entry ends the log, a
// failed read ends it too and its error number is remembered.
class EntryBatches {
public:
    static constexpr uint32_t kBatch = 256;

    EntryBatches(FileSystem& fs, int handle, uint32_t count)
        : fs_(fs), handle_(handle), count_(count), buffer_(std::min(count, kBatch) * kWalEntrySize) {}

    // Calls `each(index, id, image)` for the entries in log order while it returns true; returns
    // the number of entries for which it did. A batch is read only when the walk reaches it, so
    // a walk that stops at its first bad entry reads no further than that entry's batch.
    template <typename Each>
    uint32_t for_each(Each each) {
        uint32_t done = 0;
        for (uint32_t first = 0; first < count_; first += kBatch) {
            // A whole log in one batch is read once, however often it is walked.
            const uint32_t asked = std::min(kBatch, count_ - first);
            if (first != 0 || !loaded_) {
                const int64_t got = read_fully(fs_, handle_, buffer_.data(), asked * kWalEntrySize,
                                               kWalHeaderSize + uint64_t(first) * kWalEntrySize);
                if (got < 0) read_error_ = static_cast<int>(-got);
                complete_ = got < 0 ? 0 : static_cast<uint32_t>(uint64_t(got) / kWalEntrySize);
                loaded_ = first == 0;
            }
            for (uint32_t i = 0; i < complete_; ++i) {
                const uint8_t* entry = buffer_.data() + size_t(i) * kWalEntrySize;
                if (!each(first + i, load_u64(entry), entry + 8)) return done;
                ++done;
            }
            if (complete_ < asked) break;
        }
        return done;
    }
    // 0, or the error number of a read that failed.
    int read_error() const { return read_error_; }

private:
    FileSystem& fs_;
    int handle_;
    uint32_t count_;
    std::vector<uint8_t> buffer_;
    bool loaded_ = false;    // the buffer holds the first batch
    uint32_t complete_ = 0;  // complete entries in the buffer
    int read_error_ = 0;
};

// A failure that concerns the log at `path`: "<path>: <reason>".
Error log_error(ErrorCode code, const std::string& path, const std::string& reason) {
    return Error(code, path + ": " + reason);
}

Error corrupted_log_error(const std::string& path) {
    return log_error(ErrorCode::Corrupted, path, "Corrupted log");
}

Error read_error(const std::string& path, int err) {
    return file_error("ReadFile failed", path, err);
}

// The rules for entry `index` of a log of `count` entries that need no other entry: the image
// vouches for itself (wal_image_valid) and the header image (id 0) is the last entry and only
// there.
bool entry_in_place(uint32_t index, uint32_t count, uint64_t id, const uint8_t* image) {
    return (id == 0) == (index + 1 == count) && wal_image_valid(id, image);
}

// The rules between the entries of one log over a file of `pages` pages, fed the entries in log
// order: the page ids rise strictly, stay below the replay bound, and those at or past the file's
// page count follow each other from that count without a gap.
class EntryOrder {
public:
    EntryOrder(uint64_t pages, uint64_t bound) : pages_(pages), next_past_end_(pages), bound_(bound) {}
    bool accept(uint64_t id) {
        if (id == 0) return true;  // the header image: its place is entry_in_place's rule
        if (id <= previous_ || id >= bound_) return false;
        if (id >= pages_) {
            if (id != next_past_end_) return false;
            ++next_past_end_;
        }
        previous_ = id;
        return true;
    }
    // The highest page id accepted; 0 for none.
    uint64_t highest() const { return previous_; }

private:
    uint64_t pages_;
    uint64_t next_past_end_;
    uint64_t bound_;
    uint64_t previous_ = 0;
};

// One log opened for recovery: its header read, then judged whole (`check`) before anything of it
// is applied (`apply`). The handle is held from the check to the end of the replay.
class RecoveryLog {
public:
    // What stands under the log's name: nothing, no log this engine wrote (too short, another
    // magic), a log not committed, a committed one.
    enum State { Absent, NotALog, Uncommitted, Committed };

    RecoveryLog(FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
    ~RecoveryLog() { close(); }
    RecoveryLog(const RecoveryLog&) = delete;
    RecoveryLog& operator=(const RecoveryLog&) = delete;

    // Opens the log and reads its header. Only "no such file" is Absent, and so is a name no
    // file can have: ENOTDIR (a folder on the way is a file) and ENAMETOOLONG (the log's name
    // is longer than the file system allows, so no writer can have left a log there). A FIFO,
    // device or folder under the name, a log that cannot be opened or read, and a commit byte
    // other than 0 and 1 fail, naming the log.
    Result<State> open() {
        handle_ = fs_.open(path_, FileSystem::OpenOptions{false, false, false});
        if (handle_ == -kNotRegularFile)
            return Failure(Error(ErrorCode::IoError, "WAL is not a regular file: " + path_));
        if (handle_ < 0 && is_absent_log_error(-handle_)) return Absent;
        if (handle_ < 0) return Failure(log_error(ErrorCode::IoError, path_, reason_text(-handle_)));
        const int64_t n = read_fully(fs_, handle_, header_, sizeof header_, 0);
        if (n < 0) return Failure(read_error(path_, static_cast<int>(-n)));
        if (n < static_cast<int64_t>(kWalHeaderSize) || std::memcmp(header_, kMagic, 4) != 0) return NotALog;
        if (header_[8] > 1) return Failure(corrupted_log_error(path_));
        count_ = load_u32(header_ + 4);
        return header_[8] == 1 ? Committed : Uncommitted;
    }

    // Judges a committed log whole against a file of `pages` pages (the format in wal.h): its
    // length, compared with the file's size before anything else is read, then its entries,
    // read only up to the first that fails, so that the time taken follows the log's real
    // contents, never the count it states. A log that breaks a rule (entries cut off its end,
    // added, moved past the file's end or repeated, out of order, its count raised or lowered
    // against its length, one flipped bit) holds pages that no longer belong together: applying
    // them would bring removed records back or lose others. What no rule can see is an entry
    // for a page inside the file taken out of the middle with the count lowered to match: each
    // entry vouches only for itself, and such a log reads as one that never held the page.
    Status check(uint64_t pages) {
        const int64_t size = fs_.size(handle_);
        if (size < 0) return Failure(file_error("GetFileSizeEx failed", path_, static_cast<int>(-size)));
        if (count_ == 0 || uint64_t(size) != wal_whole_size(count_)) return Failure(corrupted_log_error(path_));
        pages_ = pages;
        entries_.emplace(fs_, handle_, count_);
        EntryOrder order(pages_, pages_ + count_);
        const uint32_t sound = entries_->for_each([&](uint32_t index, uint64_t id, const uint8_t* image) {
            return entry_in_place(index, count_, id, image) && order.accept(id);
        });
        // A log that cannot be read is kept for a later attempt, like one that cannot be written.
        if (entries_->read_error() != 0) return Failure(read_error(path_, entries_->read_error()));
        if (sound != count_) return Failure(corrupted_log_error(path_));
        pages_after_ = std::max(pages, order.highest() + 1);
        return {};
    }
    // The page count of the file once this checked log is applied.
    uint64_t pages_after() const { return pages_after_; }

    // Writes the entries of a checked log into `file` and syncs it; returns the number of pages
    // written. The entries are checked again as they are read (the log is not locked, and a log
    // of more than one batch is read twice): one that changed since fails with Corrupted.
    Result<uint32_t> apply(File& file) {
        uint32_t replayed = 0;
        bool changed = false;
        Status written;
        EntryOrder order(pages_, pages_ + count_);
        const uint32_t again = entries_->for_each([&](uint32_t index, uint64_t id, const uint8_t* image) {
            if (!entry_in_place(index, count_, id, image) || !order.accept(id)) {
                changed = true;
                return false;
            }
            written = file.write_page(id, ByteSpan(image, kPageSize));
            if (!written) return false;
            ++replayed;
            return true;
        });
        close();
        if (entries_->read_error() != 0) return Failure(read_error(path_, entries_->read_error()));
        if (!written) return Failure(written.error());
        if (changed || again != count_) return Failure(corrupted_log_error(path_));
        Status synced = file.flush();
        if (!synced) return Failure(synced.error());
        return replayed;
    }

    // 0 when the folder allows the log's removal, else the errno a removal would give.
    int removable() { return fs_.removable(path_); }
    // Closes the handle and deletes the log: 0 once it is gone, else the errno.
    int remove() {
        close();
        const int err = fs_.remove(path_);
        if (err != 0 && err != ENOENT) return err;
        fs_.sync_dir(parent_dir(path_));
        return 0;
    }
    Error removal_error(int err) const { return stale_log_error(path_, err); }
    // Makes `file` writable for this log's replay; the refusal names the log as what needs it.
    Status make_writable(File& file) const {
        const int err = file.open_for_writing();
        if (err == 0) return {};
        return Failure(
            log_error(ErrorCode::IoError, path_,
                      "Committed log cannot be applied: " + file.path().string() + ": " + reason_text(err)));
    }
    void close() {
        if (handle_ >= 0) fs_.close(handle_);
        handle_ = -1;
    }
    const std::string& path() const { return path_; }

private:
    FileSystem& fs_;
    std::string path_;
    int handle_ = -1;
    uint8_t header_[kWalHeaderSize] = {};
    uint32_t count_ = 0;
    uint64_t pages_ = 0;  // the file's page count the log was checked against
    uint64_t pages_after_ = 0;
    std::optional<EntryBatches> entries_;
};

}  // namespace

Result<bool> Wal::find_committed_wal(const std::filesystem::path& db_path, FileSystem& fs) {
    RecoveryLog log(fs, log_path(db_path).string());
    auto state = log.open();
    if (!state) return Failure(state.error());
    return *state == RecoveryLog::Committed;
}

Result<uint32_t> Wal::recover(const std::filesystem::path& db_path, File& file) {
    RecoveryLog log(file.file_system(), log_path(db_path).string());
    auto state = log.open();
    if (!state) return Failure(state.error());
    if (*state == RecoveryLog::Absent) return Failure(Error(ErrorCode::IoError, "Cannot open WAL for recovery"));
    if (*state != RecoveryLog::Committed) {
        log.close();
        file.file_system().remove(log.path());
        return 0u;
    }
    auto pages = file.page_count();
    if (!pages) return Failure(pages.error());
    if (Status checked = log.check(*pages); !checked) return Failure(checked.error());
    if (const int err = log.removable(); err != 0) return Failure(log.removal_error(err));
    if (Status writable = log.make_writable(file); !writable) return Failure(writable.error());
    auto replayed = log.apply(file);
    if (!replayed) return replayed;
    if (const int err = log.remove(); err != 0) return Failure(log.removal_error(err));
    return replayed;
}

Status Wal::apply_and_remove(const std::vector<std::filesystem::path>& db_paths, File& file) {
    FileSystem& fs = file.file_system();
    auto pages = file.page_count();
    if (!pages) return Failure(pages.error());
    // Every log is found, judged and its removal checked before any is applied: a refusal of
    // the second must not find the first already applied and gone.
    std::vector<std::unique_ptr<RecoveryLog>> logs;
    uint64_t pages_then = *pages;
    for (const auto& db_path : db_paths) {
        auto log = std::make_unique<RecoveryLog>(fs, log_path(db_path).string());
        auto state = log->open();
        if (!state) return Failure(state.error());
        // A log that is not committed is left alone.
        if (*state != RecoveryLog::Committed) continue;
        if (Status checked = log->check(pages_then); !checked) return Failure(checked.error());
        if (const int err = log->removable(); err != 0) return Failure(log->removal_error(err));
        pages_then = log->pages_after();
        logs.push_back(std::move(log));
    }
    if (!logs.empty()) {
        if (Status writable = logs.front()->make_writable(file); !writable) return Failure(writable.error());
    }
    for (const auto& log : logs) {
        auto replayed = log->apply(file);
        if (!replayed) return Failure(replayed.error());
        if (const int err = log->remove(); err != 0) return Failure(log->removal_error(err));
    }
    return {};
}

}  // namespace tivra
