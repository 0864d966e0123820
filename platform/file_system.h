// The file operations the storage engine needs, behind an interface so that tests can put a
// simulated disk in place of the real one.
//
// Every call reports errors as errno values (EIO, ENOSPC, EWOULDBLOCK, ...): a negative return
// of the value-returning calls is -errno, a non-zero return of the int calls is the errno itself.
// Handles are small non-negative integers owned by the caller until `close`.
//
// The real implementation (`posix_file_system`) opens every descriptor with O_CLOEXEC so that
// child processes never inherit a database lock, retries calls interrupted by signals, and takes
// the exclusive lock with flock, which conflicts between two descriptors of the same process too.
// It opens without blocking and checks the file type on the open descriptor, so a FIFO planted
// under a database's or log's name can neither hang the caller nor slip in between a check
// and the open.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tivra {

// The error `FileSystem::open` gives for a path that names something other than a regular file.
inline constexpr int kNotRegularFile = EINVAL;

class FileSystem {
public:
    struct OpenOptions {
        bool write = true;      // read and write; false opens for reading only
        bool create = false;    // create the file when it does not exist
        bool truncate = false;  // cut an existing file to length 0 on open
        bool exclusive = false;  // with create: fail with EEXIST when the name exists already
                                 // (a symbolic link there included, which is never followed)
        bool append = false;     // for `append`: its writes land at the end of the file
        bool no_follow = false;  // a symbolic link at the name itself is not followed: ELOOP
        uint32_t mode = 0644;    // permission bits of a created file, before the umask
    };

    // What a save carries over from the file it replaces: permission bits, owner and group.
    struct Ownership {
        uint32_t mode = 0;  // the permission bits (07777)
        uint32_t owner = 0;
        uint32_t group = 0;
    };

    // What tells a file from any other (device and inode) and from itself before a change (size
    // and modification time).
    struct Stamp {
        uint64_t device = 0;
        uint64_t inode = 0;
        uint64_t size = 0;
        int64_t modified_ns = 0;

        friend bool operator==(const Stamp&, const Stamp&) = default;
    };

    virtual ~FileSystem() = default;

    // A handle >= 0, or -errno (ENOENT for a missing file that was not to be created). Only a
    // regular file is opened: a path that names a FIFO, a device or a folder gives
    // -kNotRegularFile at once, without waiting for a peer and without changing it.
    virtual int open(const std::string& path, OpenOptions options) = 0;
    // Exclusive lock over the whole file, taken without waiting: 0, or EWOULDBLOCK when another
    // handle holds it. The lock lives until the handle is closed.
    virtual int lock_exclusive(int handle) = 0;
    virtual void close(int handle) = 0;

    // Positional transfers; they may move fewer bytes than asked (a read at or past the end
    // returns 0). Result: the byte count, or -errno.
    virtual int64_t read_at(int handle, void* data, size_t size, uint64_t offset) = 0;
    virtual int64_t write_at(int handle, const void* data, size_t size, uint64_t offset) = 0;
    // Writes at the end of the file as it is at that moment, for a handle opened with `append`
    // (also while another process appends to the same file); may move fewer bytes than asked.
    // Result: the byte count, or -errno.
    virtual int64_t append(int handle, const void* data, size_t size) = 0;

    virtual int truncate(int handle, uint64_t length) = 0;
    // The file's length, or -errno.
    virtual int64_t size(int handle) = 0;
    // Makes every write to the file so far durable.
    virtual int sync(int handle) = 0;
    // Makes the creation, removal or renaming of entries of the folder durable.
    virtual int sync_dir(const std::string& dir) = 0;
    virtual int remove(const std::string& path) = 0;
    // Puts the file `from` in the place of `to` in one step, replacing `to` when it exists;
    // durable with sync_dir.
    virtual int rename(const std::string& from, const std::string& to) = 0;
    // Puts the file `from` under the name `to` only where that name is still free, in one step:
    // 0, or EEXIST when anything stands under `to` (a symbolic link included), or the errno.
    // Durable with sync_dir. (The POSIX layer, on a file system that cannot rename without
    // replacing, links the file under `to` and then unlinks `from`: once the link is made the
    // call succeeds, and `from` may still name the file when its unlink failed. On one that
    // cannot link either, it looks at the name just before it renames.)
    virtual int rename_noreplace(const std::string& from, const std::string& to) = 0;
    virtual bool exists(const std::string& path) = 0;

    // The path a symbolic link at `path` leads to, following links in turn (a relative link
    // target is taken from the link's folder); `path` itself when it is no link. The last link's
    // target need not exist. Empty when the chain cannot be followed (a loop, a failed read).
    virtual std::string resolve_links(const std::string& path) = 0;
    // The permission bits, owner and group of the file at `path` (links followed): 0, or the
    // errno (ENOENT for a missing file, kNotRegularFile for a FIFO, device or folder).
    virtual int ownership(const std::string& path, Ownership& out) = 0;
    // The same for the file open as `handle`.
    virtual int ownership_of(int handle, Ownership& out) = 0;
    // Gives the file open as `handle` the owner and group (as far as the process may: a refused
    // change of owner or group is not an error) and then the permission bits: 0, or the errno.
    // No name is looked up, so no link swapped in under the file's name is followed.
    virtual int set_ownership_of(int handle, const Ownership& ownership) = 0;
    // Whether `path` (a link there not followed) names the file open as `handle`: false once
    // the name was removed, or replaced by another file or a link.
    virtual bool same_file(int handle, const std::string& path) = 0;
    // Whether the two handles are open on one file (same device and inode).
    virtual bool same_open_file(int handle, int other) = 0;
    // The stamp of the file open as `handle`: 0, or the errno. A file system that cannot tell
    // gives ENOSYS.
    virtual int stamp_of(int handle, Stamp& out) {
        (void)handle;
        out = Stamp{};
        return ENOSYS;
    }
    // A second handle on the file open as `handle`, for reading only, found without looking up
    // any name (the file may have lost its name) and with an open of its own, so that it shares
    // no lock with `handle`: the handle, or -errno (ENOSYS for a file system that cannot).
    virtual int reopen_for_reading(int handle) {
        (void)handle;
        return -ENOSYS;
    }
    // Whether the entry at `path` may be removed as far as its folder tells (write and search
    // permission on the folder; in a folder with the sticky bit, the file or the folder is the
    // process's own, or the process is privileged; a file system mounted read-only): 0, or the
    // errno a removal would give (EACCES, EPERM, EROFS). A removal may still fail for a reason
    // that cannot be told beforehand. A file system that cannot tell gives 0.
    virtual int removable(const std::string& path) {
        (void)path;
        return 0;
    }
    // The names of the entries of the folder `dir` (without "." and ".."), in no particular
    // order: 0, or the errno. A file system that cannot list folders gives ENOSYS.
    virtual int list_dir(const std::string& dir, std::vector<std::string>& names) {
        (void)dir;
        names.clear();
        return ENOSYS;
    }
};

// The process-wide POSIX implementation.
FileSystem& posix_file_system();

}  // namespace tivra
