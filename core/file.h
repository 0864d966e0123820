// `File`: a database (or mirror) file opened for reading and writing under an exclusive lock,
// read and written in whole pages of kPageSize bytes. Page id n occupies bytes n * 4096 to
// n * 4096 + 4095; the page count is the number of whole pages in the file's length.
//
// A File owns its handle and its lock; it is movable, not copyable. Every transfer is a full
// positional read or write of 4096 bytes: short transfers are continued, and a write that cannot
// make progress fails rather than leaving part of a page behind.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/bytes.h"
#include "core/result.h"
#include "platform/file_system.h"

namespace tivra {

// Page ids at or above this bound would overflow a 64-bit file offset; they are refused.
inline constexpr uint64_t kMaxPageId = uint64_t(1) << 51;

// The folder that holds `path` ("." for a bare file name), whose entries are synced after a
// file is created or removed in it.
std::string parent_dir(const std::filesystem::path& path);

// Writes all `size` bytes at `offset`, continuing short writes; false when a call fails or
// makes no progress.
bool write_fully(FileSystem& fs, int handle, const void* data, size_t size, uint64_t offset);
// Reads up to `size` bytes at `offset`, continuing short reads until the end of the file;
// the count read, or -1 on a failed call.
int64_t read_fully(FileSystem& fs, int handle, void* data, size_t size, uint64_t offset);

// How `File::open` finds or makes the file.
struct FileOpenMode {
    // Create the file when it is missing; an existing file is cut to length 0 once the lock is
    // held.
    bool create = false;
    // With create: only a name that nothing has yet (a symbolic link there is not followed). The
    // file is locked on the descriptor that created it, and is still under its name once locked,
    // so no other process can take it first: otherwise the open fails with AlreadyExists and
    // leaves the name as it found it.
    bool new_only = false;
    // False: a symbolic link at the name itself fails the open instead of being followed, so
    // that the file opened is the one the caller resolved the name to.
    bool follow_link = true;
    uint32_t permissions = 0644;  // of a created file, before the umask
    // With create: an existing file is cut to length 0 once the lock is held. False leaves that
    // to the caller (who may have to do something under the lock first).
    bool empty_existing = true;
};

class File {
public:
    explicit File(FileSystem& fs = posix_file_system()) : fs_(&fs) {}
    ~File() { close(); }
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens (create: creates when missing) and locks the file; with create the file is cut to
    // length 0 once the lock is held. A path naming a FIFO, device or folder fails at once with
    // "Not a regular file: <path>". On failure the object stays closed.
    Status open(const std::filesystem::path& path, bool create) {
        return open(path, FileOpenMode{.create = create});
    }
    Status open(const std::filesystem::path& path, const FileOpenMode& mode);
    void close();
    bool is_open() const { return handle_ >= 0; }

    // A page past the end of the file reads as zeros.
    Status read_page(uint64_t id, MutableByteSpan buf);
    Status write_page(uint64_t id, ByteSpan data);
    Result<uint64_t> page_count();
    // Grows the file by one zero page and returns its id.
    Result<uint64_t> allocate_page();
    // Lengthens the file to `pages` whole pages (the new bytes read as zeros); a file already
    // that long is left as it is.
    Status grow_to(uint64_t pages);
    // Makes every write so far durable.
    Status flush();

    const std::filesystem::path& path() const { return path_; }
    FileSystem& file_system() const { return *fs_; }
    // The open handle (-1 when closed), for calls on the open file itself (its permissions, its
    // identity) that leave the data to this object.
    int handle() const { return handle_; }

private:
    FileSystem* fs_;
    int handle_ = -1;
    std::filesystem::path path_;
};

}  // namespace tivra
