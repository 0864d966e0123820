#include "core/file.h"

#include "core/check.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <sodium.h>

namespace tivra {

std::string parent_dir(const std::filesystem::path& path) {
    std::filesystem::path dir = path.parent_path();
    return dir.empty() ? std::string(".") : dir.string();
}

std::string reason_text(int err) {
    if (err == kFileReplaced) return "another file has taken its name since it was opened";
    return std::strerror(err);
}

Error file_error(std::string_view what, const std::string& file, int err) {
    // A file never opened has no name to give.
    const std::string named = file.empty() ? std::string() : ": " + file;
    return Error(ErrorCode::IoError, std::string(what) + named + ": " + reason_text(err));
}

int write_all(FileSystem& fs, int handle, const void* data, size_t size, uint64_t offset) {
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        int64_t n = fs.write_at(handle, p + done, size - done, offset + done);
        if (n < 0) return static_cast<int>(-n);
        if (n == 0) return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int64_t read_fully(FileSystem& fs, int handle, void* data, size_t size, uint64_t offset) {
    auto* p = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        int64_t n = fs.read_at(handle, p + done, size - done, offset + done);
        if (n < 0) return n;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

File::File(File&& other) noexcept
    : fs_(other.fs_),
      handle_(std::exchange(other.handle_, -1)),
      write_handle_(std::exchange(other.write_handle_, -1)),
      follow_link_(other.follow_link_),
      created_(other.created_),
      path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        fs_ = other.fs_;
        handle_ = std::exchange(other.handle_, -1);
        write_handle_ = std::exchange(other.write_handle_, -1);
        follow_link_ = other.follow_link_;
        created_ = other.created_;
        path_ = std::move(other.path_);
    }
    return *this;
}

Status File::open(const std::filesystem::path& path, const FileOpenMode& mode) {
    const std::string name = path.string();
    const bool new_only = mode.create && mode.new_only;
    // Never truncate at open: the file may belong to another holder until the lock is ours.
    FileSystem::OpenOptions options;
    options.write = mode.write || mode.create;
    options.create = mode.create;
    options.exclusive = new_only;
    options.no_follow = !mode.follow_link;
    options.mode = mode.permissions;
    for (int attempt = 1;; ++attempt) {
        bool made = false;
        const int handle = open_handle(name, options, made);
        if (handle == -kNotRegularFile)
            return Failure(Error(ErrorCode::IoError, "Not a regular file: " + name));
        if (new_only && handle == -EEXIST)
            return Failure(Error(ErrorCode::AlreadyExists, "File already exists: " + name));
        if (handle < 0) return Failure(file_error("Failed to open file", name, -handle));
        if (const int err = fs_->lock_exclusive(handle); err != 0) {
            // A file this open made and could not lock is empty, and no open would take it: it
            // goes. A file another process holds is left to it, whoever made it.
            if (made && err != EWOULDBLOCK) remove_made(handle, name);
            fs_->close(handle);
            if (err != EWOULDBLOCK) return Failure(file_error("Failed to lock file", name, err));
            // A file just created that another process holds was taken by it (a cleanup of
            // leftovers, say) before the lock: the name is not this caller's to use.
            return Failure(Error(new_only ? ErrorCode::AlreadyExists : ErrorCode::IoError,
                                 "File is already locked by another process: " + name));
        }
        // The file locked must be the one under the name: another process may have put another
        // file there since the open (a save renames its temporary over its document), and what
        // is committed to a file without a name is lost. A new file taken, checked and removed
        // by another process before the lock is not this caller's either.
        if ((new_only || !mode.follow_link) && !fs_->same_file(handle, name)) {
            fs_->close(handle);
            if (new_only)
                return Failure(
                    Error(ErrorCode::AlreadyExists, "File was removed while it was opened: " + name));
            if (attempt < kOpenAttempts) continue;
            return Failure(Error(ErrorCode::IoError, "File is already locked by another process: " + name));
        }
        if (mode.create && !new_only && mode.empty_existing) {
            if (const int err = fs_->truncate(handle, 0); err != 0) {
                fs_->close(handle);
                return Failure(file_error("Failed to open file", name, err));
            }
        }
        handle_ = handle;
        write_handle_ = options.write ? handle : -1;
        follow_link_ = mode.follow_link;
        created_ = made;
        path_ = path;
        return {};
    }
}

int File::open_handle(const std::string& name, FileSystem::OpenOptions options, bool& made) {
    made = false;
    if (!options.create || options.exclusive) {
        const int handle = fs_->open(name, options);
        made = options.create && handle >= 0;
        return handle;
    }
    // Whether this open makes the file is told by the open itself, never by a look before it: an
    // open that makes a new file only, then, with a file there, one that opens it. A file removed
    // in between is made anew. A name that keeps changing (or a link to no file, which only an
    // open that follows it can create through) is opened as asked, as a file not made here.
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        FileSystem::OpenOptions only_new = options;
        only_new.exclusive = true;
        const int new_handle = fs_->open(name, only_new);
        if (new_handle != -EEXIST) {
            made = new_handle >= 0;
            return new_handle;
        }
        FileSystem::OpenOptions existing = options;
        existing.create = false;
        const int handle = fs_->open(name, existing);
        if (handle != -ENOENT) return handle;
    }
    return fs_->open(name, options);
}

void File::remove_made(int handle, const std::string& name) {
    if (fs_->same_file(handle, name)) fs_->remove(name);
}

Error name_lookup_error(FileSystem& fs, const std::string& path) {
    FileSystem::Ownership unused;
    const int err = fs.ownership(path, unused);
    if (err != 0 && err != ENOENT && err != kNotRegularFile) return file_error("Failed to open file", path, err);
    return Error(ErrorCode::IoError, "Failed to open file: " + path + ": its symbolic links cannot be followed");
}

int check_name_of(FileSystem& fs, int handle, const std::string& name) {
    if (handle < 0) return EBADF;
    if (fs.same_file(handle, name)) return 0;
    // Nothing found under the name (the file was removed, or a folder on the way no longer lets
    // it be looked up) gives the system's reason; anything found there took the name.
    FileSystem::Ownership found;
    const int err = fs.ownership(name, found);
    return err == 0 || err == kNotRegularFile ? kFileReplaced : err;
}

int File::check_name() {
    return check_name_of(*fs_, handle_, path_.string());
}

int File::open_for_writing() {
    if (write_handle_ >= 0) return 0;
    if (handle_ < 0) return EBADF;
    FileSystem::OpenOptions options;
    options.no_follow = !follow_link_;
    const int handle = fs_->open(path_.string(), options);
    // The file held is a regular file: anything else under its name now took its place.
    if (handle == -kNotRegularFile) return kFileReplaced;
    if (handle < 0) return -handle;
    if (!fs_->same_open_file(handle_, handle)) {
        fs_->close(handle);
        return kFileReplaced;
    }
    write_handle_ = handle;
    return 0;
}

void File::close() {
    if (write_handle_ >= 0 && write_handle_ != handle_) fs_->close(write_handle_);
    write_handle_ = -1;
    if (handle_ >= 0) fs_->close(std::exchange(handle_, -1));
}

Status File::read_page(uint64_t id, MutableByteSpan buf) {
    if (buf.size < kPageSize) return Failure(Error(ErrorCode::BufferTooSmall, "Buffer too small"));
    if (handle_ < 0) return Failure(file_error("ReadFile failed", path_.string(), EBADF));
    if (id >= kMaxPageId) return Failure(file_error("ReadFile failed", path_.string(), EFBIG));
    int64_t done = read_fully(*fs_, handle_, buf.data, kPageSize, id * kPageSize);
    if (done < 0) return Failure(file_error("ReadFile failed", path_.string(), static_cast<int>(-done)));
    // Past the end of the file the rest of the page reads as zeros.
    std::fill(buf.data + done, buf.data + kPageSize, uint8_t{0});
    return {};
}

Status File::write_page(uint64_t id, ByteSpan data) {
    if (data.size < kPageSize) return Failure(Error(ErrorCode::BufferTooSmall, "Buffer too small"));
    if (write_handle_ < 0) return Failure(file_error("WriteFile failed", path_.string(), EBADF));
    if (id >= kMaxPageId) return Failure(file_error("WriteFile failed", path_.string(), EFBIG));
    if (const int err = write_all(*fs_, write_handle_, data.data, kPageSize, id * kPageSize); err != 0)
        return Failure(file_error("WriteFile failed", path_.string(), err));
    return {};
}

Result<uint64_t> File::page_count() {
    const int64_t size = handle_ >= 0 ? fs_->size(handle_) : -EBADF;
    if (size < 0) return Failure(file_error("GetFileSizeEx failed", path_.string(), static_cast<int>(-size)));
    return static_cast<uint64_t>(size) / kPageSize;
}

Result<uint64_t> File::allocate_page() {
    auto count = page_count();
    if (!count) return Failure(count.error());
    const uint64_t id = *count;
    if (id + 1 >= kMaxPageId)
        return Failure(file_error("Failed to seek for page allocation", path_.string(), EFBIG));
    const int err = write_handle_ < 0 ? EBADF : fs_->truncate(write_handle_, (id + 1) * kPageSize);
    if (err != 0) return Failure(file_error("Failed to extend file", path_.string(), err));
    static const std::array<uint8_t, kPageSize> zero{};
    Status written = write_page(id, ByteSpan(zero));
    if (!written) return Failure(written.error());
    return id;
}

Status File::grow_to(uint64_t pages) {
    auto count = page_count();
    if (!count) return Failure(count.error());
    if (*count >= pages) return {};
    const int err = pages >= kMaxPageId ? EFBIG
                    : write_handle_ < 0 ? EBADF
                                        : fs_->truncate(write_handle_, pages * kPageSize);
    if (err != 0) return Failure(file_error("Failed to extend file", path_.string(), err));
    return {};
}

Status File::flush() {
    const int handle = write_handle_ >= 0 ? write_handle_ : handle_;
    const int err = handle < 0 ? EBADF : fs_->sync(handle);
    if (err != 0) return Failure(file_error("FlushFileBuffers failed", path_.string(), err));
    return {};
}

namespace {

// The digest of every byte of the file open as `handle` (BLAKE2b, 32 bytes): 0, or the errno.
int digest_of(FileSystem& fs, int handle, FileHold::Digest& out) {
    if (sodium_init() < 0) return ENOSYS;
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, out.size());
    std::vector<uint8_t> chunk(64 * 1024);
    for (uint64_t offset = 0;;) {
        const int64_t n = fs.read_at(handle, chunk.data(), chunk.size(), offset);
        if (n < 0) return static_cast<int>(-n);
        if (n == 0) break;
        crypto_generichash_update(&state, chunk.data(), static_cast<unsigned long long>(n));
        offset += static_cast<uint64_t>(n);
    }
    crypto_generichash_final(&state, out.data(), out.size());
    return 0;
}

}  // namespace

FileHold::FileHold(FileHold&& other) noexcept
    : fs_(other.fs_),
      handle_(std::exchange(other.handle_, -1)),
      stamp_(other.stamp_),
      digest_(other.digest_) {}

FileHold& FileHold::operator=(FileHold&& other) noexcept {
    if (this != &other) {
        close();
        fs_ = other.fs_;
        handle_ = std::exchange(other.handle_, -1);
        stamp_ = other.stamp_;
        digest_ = other.digest_;
    }
    return *this;
}

void FileHold::close() {
    if (handle_ >= 0) fs_->close(std::exchange(handle_, -1));
}

int FileHold::measure() {
    if (const int err = fs_->stamp_of(handle_, stamp_); err != 0) return err;
    return digest_of(*fs_, handle_, digest_);
}

Result<FileHold> FileHold::of(FileSystem& fs, int handle, const std::string& name) {
    const int reopened = fs.reopen_for_reading(handle);
    if (reopened < 0) return Failure(file_error("Failed to open file", name, -reopened));
    FileHold hold(fs, reopened);
    if (const int err = hold.measure(); err != 0)
        return Failure(file_error("Failed to read file", name, err));
    return hold;
}

Result<FileHold::Look> FileHold::look(const std::string& path) {
    TIVRA_DCHECK(held());
    FileSystem& fs = *fs_;
    const std::string file = fs.resolve_links(path);
    if (file.empty()) return Failure(name_lookup_error(fs, path));
    const int named = check_name_of(fs, handle_, file);
    if (named == ENOENT) return Look{NameHolds::Nothing, {}};
    if (named != 0 && named != kFileReplaced) return Failure(file_error("Failed to open file", file, named));
    if (named == 0) {
        FileSystem::Stamp now;
        if (const int err = fs.stamp_of(handle_, now); err != 0)
            return Failure(file_error("Failed to open file", file, err));
        if (now == stamp_) return Look{NameHolds::Same, {}};
    }
    // The file under the name now, its bytes read through a handle of its own.
    const int handle =
        named == 0 ? fs.reopen_for_reading(handle_) : fs.open(file, FileSystem::OpenOptions{.write = false});
    if (handle == -ENOENT) return Look{NameHolds::Nothing, {}};
    if (handle == -kNotRegularFile) return Look{NameHolds::Other, {}};
    if (handle < 0) return Failure(file_error("Failed to open file", file, -handle));
    FileHold found(fs, handle);
    if (const int err = found.measure(); err != 0)
        return Failure(file_error("Failed to read file", file, err));
    if (found.digest_ == digest_) {
        // Nothing of it differs: a later look at the same stamp reads nothing.
        if (named == 0) stamp_ = found.stamp_;
        return Look{NameHolds::Same, {}};
    }
    return Look{named == 0 ? NameHolds::Changed : NameHolds::Other, std::move(found)};
}

}  // namespace tivra
