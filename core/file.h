// `File`: a database (or mirror) file opened under an exclusive lock, read and written in whole
// pages of kPageSize bytes. Page id n occupies bytes n * 4096 to n * 4096 + 4095; the page count
// is the number of whole pages in the file's length.
//
// A File owns its handles and its lock; it is movable, not copyable. Every transfer is a full
// positional read or write of 4096 bytes: short transfers are continued, and a write that cannot
// make progress fails rather than leaving part of a page behind.
//
// A file opened for reading only (a document the user may read but not write) is written only
// after `open_for_writing` has opened it a second time, for writing, on the same file; the lock
// stays with the first handle. Every failure names the file and gives the reason:
// "<what failed>: <file>: <reason>".
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/result.h"
#include "platform/file_system.h"

namespace tivra {

// Page ids at or above this bound would overflow a 64-bit file offset; they are refused.
inline constexpr uint64_t kMaxPageId = uint64_t(1) << 51;

// The folder that holds `path` ("." for a bare file name), whose entries are synced after a
// file is created or removed in it.
std::string parent_dir(const std::filesystem::path& path);

// The error number for a file whose name leads to another file (or to none) by now, while the
// file is still open: another process replaced or removed it. Above every number the system
// gives (Linux keeps them below 4096), so that no real failure (a stale network handle, say)
// reads as a replaced file.
inline constexpr int kFileReplaced = 0x10000;

// The text of the error number `err`, as the system gives it (kFileReplaced has its own).
std::string reason_text(int err);
// IoError "<what>: <file>: <reason>": `what` failed on `file` with the error number `err` (for
// a file never opened, whose name is empty, "<what>: <reason>").
Error file_error(std::string_view what, const std::string& file, int err);

// Writes all `size` bytes at `offset`, continuing short writes: 0, or the error number of the
// call that failed (EIO for one that makes no progress).
int write_all(FileSystem& fs, int handle, const void* data, size_t size, uint64_t offset);
// Reads up to `size` bytes at `offset`, continuing short reads until the end of the file;
// the count read, or -errno of the call that failed.
int64_t read_fully(FileSystem& fs, int handle, void* data, size_t size, uint64_t offset);

// Why the name `path` cannot be looked up (FileSystem::resolve_links gave up on it): "Failed to
// open file: <path>: <reason>", the reason the system gives for it (a name too long, a folder on
// the way that is a file, a folder that may not be searched, a loop of links), and only for a
// chain of links that leads nowhere readable, that its links cannot be followed.
Error name_lookup_error(FileSystem& fs, const std::string& path);

// Whether the name `name` (a link there not followed) still leads to the file open as `handle`:
// 0; kFileReplaced when another file (or a link, a folder, ...) took the name; else the reason
// nothing can be found under it (ENOENT for a removed file, EACCES for a folder on the way that
// lost its search permission, ...).
int check_name_of(FileSystem& fs, int handle, const std::string& name);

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
    // that the file opened is the one the caller resolved the name to; and the file locked is
    // still the one under the name (see File::open).
    bool follow_link = true;
    // False: the file is opened for reading only (create always writes); open_for_writing adds
    // write access when a write is due.
    bool write = true;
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
    // "Not a regular file: <path>". Unless links are followed, the file locked is the one the
    // name leads to once the lock is held: when another process put another file under the name
    // in between (a save renames its temporary over its document), the file is opened again, up
    // to kOpenAttempts times, and then the open fails as "File is already locked by another
    // process: <path>"; so nothing is ever committed to a file that has lost its name. A lock
    // refused for another reason than being held fails with "Failed to lock file: <path>:
    // <reason>", and a file the open made is removed then (while the name still leads to it).
    // On failure the object stays closed.
    Status open(const std::filesystem::path& path, bool create) {
        return open(path, FileOpenMode{.create = create});
    }
    Status open(const std::filesystem::path& path, const FileOpenMode& mode);
    void close();
    bool is_open() const { return handle_ >= 0; }
    // Whether the file may be written now.
    bool writable() const { return write_handle_ >= 0; }
    // Whether the open that holds the file made it (no file was under its name before).
    bool created() const { return created_; }
    // Whether the name the file was opened under still leads to it: see check_name_of.
    int check_name();
    // Makes a file opened for reading only writable: it is opened again for writing (as it was
    // opened, a link at its name not followed unless the open followed it) and must be the file
    // held. 0, or the error number (EACCES, EROFS, ...; kFileReplaced when the name leads to
    // another file now). A writable file gives 0 at once.
    int open_for_writing();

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
    // The handle that holds the lock (-1 when closed), for calls on the open file itself (its
    // permissions, its identity) that leave the data to this object. It was opened for writing
    // when the file was.
    int handle() const { return handle_; }

private:
    // Opens `name`; `made` tells whether that open created the file.
    int open_handle(const std::string& name, FileSystem::OpenOptions options, bool& made);
    // Removes the file open as `handle`, made by this open, while `name` still leads to it.
    void remove_made(int handle, const std::string& name);

    FileSystem* fs_;
    int handle_ = -1;
    int write_handle_ = -1;  // handle_ when opened for writing, else a second handle or -1
    bool follow_link_ = true;
    bool created_ = false;
    std::filesystem::path path_;
};

// What a name holds now, told against a held file (FileHold::look).
enum class NameHolds {
    Same,     // the held file, or one with the same bytes
    Changed,  // the held file, with other bytes now
    Other,    // another file with other bytes
    Nothing,  // no file
};

// A file known by the file itself rather than by its name: a handle on it for reading only (no
// lock, so no other process is kept from it), its stamp and a digest of its bytes, taken while
// the caller holds the file's lock, so that they are the bytes it read or wrote. While the handle
// is held the file keeps its device and inode even on file systems that number a file only while
// it is in memory (FAT, some network and user-space mounts).
class FileHold {
public:
    using Digest = std::array<uint8_t, 32>;
    struct Look;

    FileHold() = default;
    ~FileHold() { close(); }
    FileHold(FileHold&& other) noexcept;
    FileHold& operator=(FileHold&& other) noexcept;
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;

    // Holds the file open as `handle`, which the caller has locked; `name` is the file's name for
    // the error ("<name>: <reason>").
    static Result<FileHold> of(FileSystem& fs, int handle, const std::string& name);
    bool held() const { return handle_ >= 0; }

    // What the name `path` (links followed) holds now: this file as it was, or a file whose bytes
    // are the same (a new modification time, a copy over it: nothing would be lost), or this file
    // changed, or another file, or nothing. The file found when it is changed or another is held in
    // `found` (not held when it is no regular file). Bytes are read only when the name leads to
    // another file or this file's stamp changed. A failure names the file and the reason.
    Result<Look> look(const std::string& path);

private:
    FileHold(FileSystem& fs, int handle) : fs_(&fs), handle_(handle) {}
    void close();
    // Takes the stamp and the digest of the held file; 0, or the errno.
    int measure();

    FileSystem* fs_ = nullptr;
    int handle_ = -1;
    FileSystem::Stamp stamp_;
    Digest digest_{};
};

struct FileHold::Look {
    NameHolds holds = NameHolds::Nothing;
    FileHold found;
};

// How often File::open opens a file again when its name led to another file by the time the
// lock was taken.
inline constexpr int kOpenAttempts = 8;

}  // namespace tivra
