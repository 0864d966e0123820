#include "core/file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tivra {

std::string parent_dir(const std::filesystem::path& path) {
    std::filesystem::path dir = path.parent_path();
    return dir.empty() ? std::string(".") : dir.string();
}

bool write_fully(FileSystem& fs, int handle, const void* data, size_t size, uint64_t offset) {
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        int64_t n = fs.write_at(handle, p + done, size - done, offset + done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int64_t read_fully(FileSystem& fs, int handle, void* data, size_t size, uint64_t offset) {
    auto* p = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        int64_t n = fs.read_at(handle, p + done, size - done, offset + done);
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

File::File(File&& other) noexcept
    : fs_(other.fs_), handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        fs_ = other.fs_;
        handle_ = std::exchange(other.handle_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

Status File::open(const std::filesystem::path& path, const FileOpenMode& mode) {
    const std::string name = path.string();
    const bool new_only = mode.create && mode.new_only;
    // Never truncate at open: the file may belong to another holder until the lock is ours.
    FileSystem::OpenOptions options;
    options.create = mode.create;
    options.exclusive = new_only;
    options.no_follow = !mode.follow_link;
    options.mode = mode.permissions;
    int handle = fs_->open(name, options);
    if (handle == -kNotRegularFile) return Failure(Error(ErrorCode::IoError, "Not a regular file: " + name));
    if (new_only && handle == -EEXIST)
        return Failure(Error(ErrorCode::AlreadyExists, "File already exists: " + name));
    if (handle < 0) {
        return Failure(
            Error(ErrorCode::IoError, "Failed to open file: " + name + ": " + std::strerror(-handle)));
    }
    if (fs_->lock_exclusive(handle) != 0) {
        fs_->close(handle);
        // A file just created that another process holds was taken by it (a cleanup of
        // leftovers, say) before the lock: the name is not this caller's to use.
        return Failure(Error(new_only ? ErrorCode::AlreadyExists : ErrorCode::IoError,
                             "File is already locked by another process: " + name));
    }
    // Taken, checked and removed by another process before the lock: the name is gone or names
    // another file now.
    if (new_only && !fs_->same_file(handle, name)) {
        fs_->close(handle);
        return Failure(Error(ErrorCode::AlreadyExists, "File was removed while it was opened: " + name));
    }
    if (mode.create && !new_only && mode.empty_existing && fs_->truncate(handle, 0) != 0) {
        fs_->close(handle);
        return Failure(Error(ErrorCode::IoError, "Failed to open file: " + name));
    }
    handle_ = handle;
    path_ = path;
    return {};
}

void File::close() {
    if (handle_ >= 0) fs_->close(std::exchange(handle_, -1));
}

Status File::read_page(uint64_t id, MutableByteSpan buf) {
    if (buf.size < kPageSize) return Failure(Error(ErrorCode::BufferTooSmall, "Buffer too small"));
    if (handle_ < 0 || id >= kMaxPageId) return Failure(Error(ErrorCode::IoError, "ReadFile failed"));
    int64_t done = read_fully(*fs_, handle_, buf.data, kPageSize, id * kPageSize);
    if (done < 0) return Failure(Error(ErrorCode::IoError, "ReadFile failed"));
    // Past the end of the file the rest of the page reads as zeros.
    std::fill(buf.data + done, buf.data + kPageSize, uint8_t{0});
    return {};
}

Status File::write_page(uint64_t id, ByteSpan data) {
    if (data.size < kPageSize) return Failure(Error(ErrorCode::BufferTooSmall, "Buffer too small"));
    if (handle_ < 0 || id >= kMaxPageId) return Failure(Error(ErrorCode::IoError, "WriteFile failed"));
    if (!write_fully(*fs_, handle_, data.data, kPageSize, id * kPageSize)) {
        return Failure(Error(ErrorCode::IoError, "WriteFile failed"));
    }
    return {};
}

Result<uint64_t> File::page_count() {
    int64_t size = handle_ >= 0 ? fs_->size(handle_) : -1;
    if (size < 0) return Failure(Error(ErrorCode::IoError, "GetFileSizeEx failed"));
    return static_cast<uint64_t>(size) / kPageSize;
}

Result<uint64_t> File::allocate_page() {
    auto count = page_count();
    if (!count) return Failure(count.error());
    const uint64_t id = *count;
    if (id + 1 >= kMaxPageId) {
        return Failure(Error(ErrorCode::IoError, "Failed to seek for page allocation"));
    }
    if (fs_->truncate(handle_, (id + 1) * kPageSize) != 0) {
        return Failure(Error(ErrorCode::IoError, "Failed to extend file"));
    }
    static const std::array<uint8_t, kPageSize> zero{};
    Status written = write_page(id, ByteSpan(zero));
    if (!written) return Failure(written.error());
    return id;
}

Status File::grow_to(uint64_t pages) {
    auto count = page_count();
    if (!count) return Failure(count.error());
    if (*count >= pages) return {};
    if (pages >= kMaxPageId || fs_->truncate(handle_, pages * kPageSize) != 0) {
        return Failure(Error(ErrorCode::IoError, "Failed to extend file"));
    }
    return {};
}

Status File::flush() {
    if (handle_ < 0 || fs_->sync(handle_) != 0) {
        return Failure(Error(ErrorCode::IoError, "FlushFileBuffers failed"));
    }
    return {};
}

}  // namespace tivra
