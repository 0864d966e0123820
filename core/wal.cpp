#include "core/wal.h"

#include <algorithm>
#include <cstring>
#include <optional>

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

    // Calls `each(id, image)` for every complete entry in log order; returns their number.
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
                each(load_u64(entry), entry + 8);
            }
            done += complete_;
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

}  // namespace

Result<uint32_t> Wal::recover(const std::filesystem::path& db_path, File& file) {
    FileSystem& fs = file.file_system();
    const std::string path = log_path(db_path).string();
    int handle = fs.open(path, FileSystem::OpenOptions{false, false, false});
    if (handle < 0) return Failure(Error(ErrorCode::IoError, "Cannot open WAL for recovery"));
    uint8_t header[kWalHeaderSize];
    int64_t n = read_fully(fs, handle, header, sizeof header, 0);
    if (n != static_cast<int64_t>(kWalHeaderSize) || std::memcmp(header, kMagic, 4) != 0 || header[8] != 1) {
        fs.close(handle);
        fs.remove(path);
        return 0u;
    }
    auto pages = file.page_count();
    if (!pages) {
        fs.close(handle);
        return Failure(pages.error());
    }
    // A committed log is applied whole or not at all: one entry fewer than its count, or one that
    // does not vouch for itself (a checksum that fails, an image of another page, a header image
    // without magic, page size or a good stamp), and the pages it holds no longer belong
    // together. Applying the rest would bring removed records back or lose others. Such a log
    // fails the open and stays, with the file untouched, for a person to look at.
    const uint32_t count = load_u32(header + 4);
    EntryBatches entries(fs, handle, count);
    bool whole = true;
    std::optional<uint64_t> highest;
    const uint32_t complete = entries.for_each([&](uint64_t id, const uint8_t* image) {
        if (!wal_image_valid(id, image)) {
            whole = false;
            return;
        }
        highest = std::max(highest.value_or(0), id);
    });
    // A log that cannot be read is kept for a later attempt, like one that cannot be written.
    if (entries.read_failed()) {
        fs.close(handle);
        return Failure(Error(ErrorCode::IoError, "ReadFile failed"));
    }
    if (complete < count || !whole) {
        fs.close(handle);
        return Failure(corrupted_log_error());
    }
    // A flush logs every page it writes past the end of the file, without gaps, so no page of a
    // real log lies at or past the file's length plus the log's entry count. A log that names
    // one is damaged or planted: replaying it could make the file terabytes long. It is dropped
    // as an uncommitted log is, and the database keeps what its file holds.
    const uint64_t bound = *pages + complete;
    if (highest && *highest >= bound) {
        fs.close(handle);
        fs.remove(path);
        fs.sync_dir(parent_dir(path));
        return 0u;
    }
    uint32_t replayed = 0;
    bool changed = false;
    Status written;
    const uint32_t again = entries.for_each([&](uint64_t id, const uint8_t* image) {
        if (!written || changed) return;
        // Checked again: the log is not locked, and a log of more than one batch is read twice.
        if (!wal_image_valid(id, image) || id >= bound) {
            changed = true;
            return;
        }
        written = file.write_page(id, ByteSpan(image, kPageSize));
        if (written) ++replayed;
    });
    fs.close(handle);
    if (entries.read_failed()) return Failure(Error(ErrorCode::IoError, "ReadFile failed"));
    if (!written) return Failure(written.error());
    if (changed || again != complete) return Failure(corrupted_log_error());
    Status synced = file.flush();
    if (!synced) return Failure(synced.error());
    fs.remove(path);
    fs.sync_dir(parent_dir(path));
    return replayed;
}

Status Wal::apply_and_remove(const std::filesystem::path& db_path, File& file) {
    FileSystem& fs = file.file_system();
    auto found = find_committed_wal(db_path, fs);
    if (!found) return Failure(found.error());
    if (!*found) return {};
    auto replayed = recover(db_path, file);
    if (!replayed) return Failure(replayed.error());
    const std::string log = log_path(db_path).string();
    if (fs.exists(log)) {
        if (fs.remove(log) != 0) return Failure(Error(ErrorCode::IoError, "Cannot remove stale log: " + log));
        (void)fs.sync_dir(parent_dir(log));
    }
    return {};
}

}  // namespace tivra
