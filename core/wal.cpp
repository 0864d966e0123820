#include "core/wal.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "core/page.h"

namespace tivra {
namespace {

constexpr uint8_t kMagic[4] = {'W', 'L', 'O', 'G'};

}  // namespace

bool wal_image_valid(uint64_t id, const uint8_t* image) {
    if (id >= kMaxPageId) return false;
    if (id == 0) {
        return std::memcmp(image, "VRLD", 4) == 0 && load_u32(image + 8) == kPageSize &&
               header_page_stamp(image) != HeaderStamp::Invalid;
    }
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
    return std::filesystem::path(db_path.string() + ".wal");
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
    if (fs_->exists(path_.string()) && fs_->remove(path_.string()) != 0) {
        return Failure(Error(ErrorCode::IoError, "Failed to create WAL file"));
    }
    removal_unsynced_ = false;  // the folder sync below covers any earlier removal
    int handle = fs_->open(path_.string(), FileSystem::OpenOptions{true, true, true});
    if (handle < 0) return Failure(Error(ErrorCode::IoError, "Failed to create WAL file"));
    handle_ = handle;
    // The log must still be found after a power loss once pages are written in place.
    if (fs_->sync_dir(parent_dir(path_)) != 0) {
        close();
        return Failure(Error(ErrorCode::IoError, "Failed to create WAL file"));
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
            return Failure(Error(ErrorCode::IoError, "WAL entry data write failed"));
        ids.push_back(id);
        images.insert(images.end(), image.begin(), image.end());
    }
    return write(ids, images.data());
}

Status Wal::write(const std::vector<uint64_t>& ids, const uint8_t* images) {
    if (handle_ < 0) return Failure(Error(ErrorCode::IoError, "WAL not open"));
    if (fs_->truncate(handle_, 0) != 0) {
        return Failure(Error(ErrorCode::IoError, "WAL header write failed"));
    }
    uint8_t header[kWalHeaderSize];
    std::memcpy(header, kMagic, 4);
    store_u32(header + 4, static_cast<uint32_t>(ids.size()));
    header[8] = 0;
    if (!write_fully(*fs_, handle_, header, sizeof header, 0)) {
        return Failure(Error(ErrorCode::IoError, "WAL header write failed"));
    }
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
        if (!write_fully(*fs_, handle_, buffer.data(), n * kWalEntrySize, offset)) {
            return Failure(Error(ErrorCode::IoError, "WAL entry data write failed"));
        }
        offset += n * kWalEntrySize;
    }
    if (fs_->sync(handle_) != 0) return Failure(Error(ErrorCode::IoError, "FlushFileBuffers failed"));
    const uint8_t committed = 1;
    if (!write_fully(*fs_, handle_, &committed, 1, 8)) {
        return Failure(Error(ErrorCode::IoError, "WAL header write failed"));
    }
    if (fs_->sync(handle_) != 0) return Failure(Error(ErrorCode::IoError, "FlushFileBuffers failed"));
    return {};
}

void Wal::release() {
    if (handle_ >= 0) {
        fs_->close(handle_);
        handle_ = -1;
    }
}

void Wal::close() {
    release();
    if (!path_.empty() && fs_->exists(path_.string()) && fs_->remove(path_.string()) == 0)
        removal_unsynced_ = true;
}

bool Wal::has_committed_wal(const std::filesystem::path& db_path, FileSystem& fs) {
    auto found = find_committed_wal(db_path, fs);
    return found && *found;
}

Result<bool> Wal::find_committed_wal(const std::filesystem::path& db_path, FileSystem& fs) {
    const std::string path = log_path(db_path).string();
    int handle = fs.open(path, FileSystem::OpenOptions{false, false, false});
    if (handle == -kNotRegularFile)
        return Failure(Error(ErrorCode::IoError, "WAL is not a regular file: " + path));
    if (handle < 0) return false;
    uint8_t header[kWalHeaderSize];
    int64_t n = read_fully(fs, handle, header, sizeof header, 0);
    fs.close(handle);
    return n == static_cast<int64_t>(kWalHeaderSize) && std::memcmp(header, kMagic, 4) == 0 && header[8] == 1;
}

namespace {

// Reads a log's entries in batches of up to 256 (1 MiB); an incomplete entry ends the log, a
// failed read ends it too and is remembered.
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
                if (got < 0) read_failed_ = true;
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
    bool read_failed() const { return read_failed_; }

private:
    FileSystem& fs_;
    int handle_;
    uint32_t count_;
    std::vector<uint8_t> buffer_;
    bool loaded_ = false;    // the buffer holds the first batch
    uint32_t complete_ = 0;  // complete entries in the buffer
    bool read_failed_ = false;
};

Error corrupted_log_error() {
    return Error(ErrorCode::Corrupted, "Corrupted log");
}

Error read_error() {
    return Error(ErrorCode::IoError, "ReadFile failed");
}

// The whole-log rule for entry `index` of a log of `count` entries: the image vouches for itself
// (wal_image_valid) and the header image (id 0) is the last entry and only there, as every writer
// puts it (PageCache::flush logs the header after the pages, and always logs one).
bool entry_in_place(uint32_t index, uint32_t count, uint64_t id, const uint8_t* image) {
    return (id == 0) == (index + 1 == count) && wal_image_valid(id, image);
}

// One log opened for recovery: its header read, then judged whole (`check`) before anything of it
// is applied (`apply`). The handle is held from the check to the end of the replay.
class RecoveryLog {
public:
    RecoveryLog(FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
    ~RecoveryLog() { close(); }
    RecoveryLog(const RecoveryLog&) = delete;
    RecoveryLog& operator=(const RecoveryLog&) = delete;

    // Opens the log and reads its header: false when there is no log to open, IoError "WAL is
    // not a regular file: <path>" for a FIFO, device or folder under its name.
    Result<bool> open() {
        handle_ = fs_.open(path_, FileSystem::OpenOptions{false, false, false});
        if (handle_ == -kNotRegularFile)
            return Failure(Error(ErrorCode::IoError, "WAL is not a regular file: " + path_));
        if (handle_ < 0) return false;
        const int64_t n = read_fully(fs_, handle_, header_, sizeof header_, 0);
        committed_ = n == static_cast<int64_t>(kWalHeaderSize) && std::memcmp(header_, kMagic, 4) == 0 &&
                     header_[8] == 1;
        count_ = load_u32(header_ + 4);
        return true;
    }
    bool committed() const { return committed_; }

    // A committed log is applied whole or not at all, so it is judged whole first: it must be
    // exactly its header and `count` entries long, every entry must vouch for itself, and the
    // header image must be the last entry. Anything else (entries cut off or added, a count
    // raised or lowered, one flipped bit) and the pages it holds no longer belong together:
    // applying them would bring removed records back or lose others. Such a log fails with
    // Corrupted "Corrupted log". The length is compared with the file's size before anything
    // else is read, and the entries are read only up to the first that fails, so the time taken
    // follows the log's real contents, never the count it states.
    Status check() {
        const int64_t size = fs_.size(handle_);
        if (size < 0) return Failure(read_error());
        if (count_ == 0 || uint64_t(size) != kWalHeaderSize + uint64_t(count_) * kWalEntrySize)
            return Failure(corrupted_log_error());
        entries_.emplace(fs_, handle_, count_);
        const uint32_t sound = entries_->for_each([&](uint32_t index, uint64_t id, const uint8_t* image) {
            if (!entry_in_place(index, count_, id, image)) return false;
            highest_ = std::max(highest_, id);
            return true;
        });
        // A log that cannot be read is kept for a later attempt, like one that cannot be written.
        if (entries_->read_failed()) return Failure(read_error());
        if (sound != count_) return Failure(corrupted_log_error());
        return {};
    }

    // Writes the entries of a checked log into `file` and syncs it; returns the number of pages
    // written. Dropped (0, the log removed) when an entry lies at or past the file's page count
    // plus the log's entries: a flush logs every page it writes past the end of the file, without
    // gaps, so no page of a real log lies there, and replaying a damaged or planted one could
    // make the file terabytes long. The database then keeps what its file holds.
    Result<uint32_t> apply(File& file) {
        auto pages = file.page_count();
        if (!pages) return Failure(pages.error());
        const uint64_t bound = *pages + count_;
        if (highest_ >= bound) {
            remove();
            return 0u;
        }
        uint32_t replayed = 0;
        bool changed = false;
        Status written;
        const uint32_t again = entries_->for_each([&](uint32_t index, uint64_t id, const uint8_t* image) {
            // Checked again: the log is not locked, and a log of more than one batch is read twice.
            if (!entry_in_place(index, count_, id, image) || id >= bound) {
                changed = true;
                return false;
            }
            written = file.write_page(id, ByteSpan(image, kPageSize));
            if (!written) return false;
            ++replayed;
            return true;
        });
        close();
        if (entries_->read_failed()) return Failure(read_error());
        if (!written) return Failure(written.error());
        if (changed || again != count_) return Failure(corrupted_log_error());
        Status synced = file.flush();
        if (!synced) return Failure(synced.error());
        return replayed;
    }

    // Closes the handle and deletes the log; false when it is still there.
    bool remove() {
        close();
        const bool removed = fs_.remove(path_) == 0 || !fs_.exists(path_);
        fs_.sync_dir(parent_dir(path_));
        return removed;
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
    bool committed_ = false;
    uint32_t count_ = 0;
    uint64_t highest_ = 0;
    std::optional<EntryBatches> entries_;
};

}  // namespace

Result<uint32_t> Wal::recover(const std::filesystem::path& db_path, File& file) {
    RecoveryLog log(file.file_system(), log_path(db_path).string());
    auto opened = log.open();
    if (!opened) return Failure(opened.error());
    if (!*opened) return Failure(Error(ErrorCode::IoError, "Cannot open WAL for recovery"));
    if (!log.committed()) {
        log.close();
        file.file_system().remove(log.path());
        return 0u;
    }
    if (Status checked = log.check(); !checked) return Failure(checked.error());
    auto replayed = log.apply(file);
    if (!replayed) return replayed;
    (void)log.remove();
    return replayed;
}

Status Wal::apply_and_remove(const std::vector<std::filesystem::path>& db_paths, File& file) {
    FileSystem& fs = file.file_system();
    // Every log is found and judged before any is applied: a refusal of the second must not find
    // the first already applied and gone.
    std::vector<std::unique_ptr<RecoveryLog>> logs;
    for (const auto& db_path : db_paths) {
        auto log = std::make_unique<RecoveryLog>(fs, log_path(db_path).string());
        auto opened = log->open();
        if (!opened) return Failure(opened.error());
        // A log that is not committed is left alone.
        if (!*opened || !log->committed()) continue;
        if (Status checked = log->check(); !checked) return Failure(checked.error());
        logs.push_back(std::move(log));
    }
    for (const auto& log : logs) {
        auto replayed = log->apply(file);
        if (!replayed) return Failure(replayed.error());
        if (!log->remove())
            return Failure(Error(ErrorCode::IoError, "Cannot remove stale log: " + log->path()));
    }
    return {};
}

}  // namespace tivra
