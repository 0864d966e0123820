#include "platform/file_system.h"

#include "platform/fd_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tivra {
namespace {

class PosixFileSystem final : public FileSystem {
public:
    int open(const std::string& path, OpenOptions options) override {
        // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever.
        // O_TRUNC is applied only once the file is known to be regular.
        int flags = (options.write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK;
        if (options.create) flags |= O_CREAT;
        if (options.create && options.exclusive) flags |= O_EXCL;
        if (options.append) flags |= O_APPEND;
        if (options.no_follow) flags |= O_NOFOLLOW;
        int fd;
        do {
            fd = ::open(path.c_str(), flags, static_cast<mode_t>(options.mode & 07777));
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return errno == EISDIR || errno == ENXIO ? -kNotRegularFile : -errno;
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            return -err;
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(fd);
            return -kNotRegularFile;
        }
        // Regular files never block; the flag is cleared so that the descriptor behaves as usual.
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0 ||
            (options.truncate && ::ftruncate(fd, 0) != 0)) {
            const int err = errno;
            ::close(fd);
            return -err;
        }
        // Pages are read where the tree leads, not in sequence: no read-ahead.
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
        return fd;
    }

    int lock_exclusive(int handle) override {
        int rc;
        do {
            rc = ::flock(handle, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        return rc == 0 ? 0 : errno;
    }

    void close(int handle) override {
        // The lock belongs to the open file description and goes with its last descriptor.
        ::close(handle);
    }

    int64_t read_at(int handle, void* data, size_t size, uint64_t offset) override {
        ssize_t n;
        do {
            n = ::pread(handle, data, size, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        return n < 0 ? -errno : n;
    }

    int64_t write_at(int handle, const void* data, size_t size, uint64_t offset) override {
        ssize_t n;
        do {
            n = ::pwrite(handle, data, size, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        return n < 0 ? -errno : n;
    }

    int64_t append(int handle, const void* data, size_t size) override {
        ssize_t n;
        do {
            n = ::write(handle, data, size);
        } while (n < 0 && errno == EINTR);
        return n < 0 ? -errno : n;
    }

    int truncate(int handle, uint64_t length) override {
        int rc;
        do {
            rc = ::ftruncate(handle, static_cast<off_t>(length));
        } while (rc != 0 && errno == EINTR);
        return rc == 0 ? 0 : errno;
    }

    int64_t size(int handle) override {
        struct stat st {};
        if (::fstat(handle, &st) != 0) return -errno;
        return st.st_size;
    }

    int sync(int handle) override { return ::fdatasync(handle) == 0 ? 0 : errno; }

    int sync_dir(const std::string& dir) override { return platform::sync_folder(dir); }

    int remove(const std::string& path) override { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

    int rename(const std::string& from, const std::string& to) override {
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }

    int rename_noreplace(const std::string& from, const std::string& to) override {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
        // A file system that cannot rename without replacing: a second name, which link() only
        // makes where none is, then the first name goes. Once the second name is made the file
        // is where it was asked to be, whatever the unlink gives: a first name left behind is
        // the caller's to clean up as it cleans up what it renames.
        if (errno != EINVAL && errno != ENOSYS) return errno;
        if (::link(from.c_str(), to.c_str()) == 0) {
            (void)::unlink(from.c_str());
            return 0;
        }
        // Nor keeps two names for a file (FAT, some network and user-space file systems): a look
        // at the name, then the rename, which leaves a short gap in which another process could
        // still make a file there, rather than no way to save a new name at all.
        if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
        struct stat st {};
        if (::lstat(to.c_str(), &st) == 0) return EEXIST;
        if (errno != ENOENT) return errno;
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }

    bool exists(const std::string& path) override {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    }

    std::string resolve_links(const std::string& path) override {
        std::string current = path;
        // As many links as the kernel itself follows in one lookup (its ELOOP limit).
        for (int hops = 0; hops <= 40; ++hops) {
            struct stat st {};
            if (::lstat(current.c_str(), &st) != 0) return errno == ENOENT ? current : std::string();
            if (!S_ISLNK(st.st_mode)) return current;
            std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
            const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
            if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::string();
            target.resize(static_cast<size_t>(n));
            if (target.front() != '/') {
                const size_t slash = current.rfind('/');
                if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
            }
            current = std::move(target);
        }
        return std::string();
    }

    int ownership(const std::string& path, Ownership& out) override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return errno;
        if (!S_ISREG(st.st_mode)) return kNotRegularFile;
        out = Ownership{static_cast<uint32_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
        return 0;
    }

    int ownership_of(int handle, Ownership& out) override {
        struct stat st {};
        if (::fstat(handle, &st) != 0) return errno;
        out = Ownership{static_cast<uint32_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
        return 0;
    }

    int set_ownership_of(int handle, const Ownership& ownership) override {
        struct stat st {};
        if (::fstat(handle, &st) != 0) return errno;
        // Owner and group first: a change of owner clears the set-id bits that chmod then sets.
        // A process may give a file away only with privilege, and a group only of its own:
        // what it may not change stays its own, as for any file it creates.
        if ((st.st_uid != ownership.owner || st.st_gid != ownership.group) &&
            ::fchown(handle, ownership.owner, ownership.group) != 0) {
            if (errno != EPERM) return errno;
            if (st.st_gid != ownership.group &&
                ::fchown(handle, static_cast<uid_t>(-1), ownership.group) != 0 && errno != EPERM) {
                return errno;
            }
        }
        return ::fchmod(handle, static_cast<mode_t>(ownership.mode & 07777)) == 0 ? 0 : errno;
    }

    bool same_file(int handle, const std::string& path) override {
        struct stat open_file {};
        struct stat named {};
        return ::fstat(handle, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 &&
               open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
    }

    bool same_open_file(int handle, int other) override {
        struct stat a {};
        struct stat b {};
        return ::fstat(handle, &a) == 0 && ::fstat(other, &b) == 0 && a.st_dev == b.st_dev &&
               a.st_ino == b.st_ino;
    }

    int stamp_of(int handle, Stamp& out) override {
        struct stat st {};
        if (::fstat(handle, &st) != 0) return errno;
        out = Stamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                    static_cast<uint64_t>(st.st_size),
                    static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
        return 0;
    }

    int reopen_for_reading(int handle) override {
        // The descriptor's own entry leads to the file itself, whatever became of its name.
        if (handle < 0) return -EBADF;
        return open("/proc/self/fd/" + std::to_string(handle), OpenOptions{.write = false});
    }

    int removable(const std::string& path) override {
        const std::string dir = platform::folder_of(path);
        // The effective ids decide, as they do for the removal itself.
        if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
        struct stat folder {};
        if (::stat(dir.c_str(), &folder) != 0) return errno;
        if ((folder.st_mode & S_ISVTX) == 0) return 0;
        const uid_t self = ::geteuid();
        if (self == 0 || folder.st_uid == self) return 0;
        struct stat file {};
        if (::lstat(path.c_str(), &file) != 0) return errno == ENOENT ? 0 : errno;
        return file.st_uid == self ? 0 : EPERM;
    }

    int list_dir(const std::string& dir, std::vector<std::string>& names) override {
        names.clear();
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) return errno;
        errno = 0;
        while (const dirent* entry = ::readdir(d)) {
            const std::string name(entry->d_name);
            if (name != "." && name != "..") names.push_back(name);
            errno = 0;
        }
        const int err = errno;
        ::closedir(d);
        return err;
    }
};

}  // namespace

FileSystem& posix_file_system() {
    // Never destroyed: databases still open in other static objects (those of the shared
    // library, destroyed at unload) use it while they close.
    static auto* const fs = new PosixFileSystem;
    return *fs;
}

}  // namespace tivra
