#include "platform/file_system.h"

#include "platform/fd_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tivra {
namespace {

class PosixFileSystem final : public FileSystem {
public:
    int open(const std::string& path, OpenOptions options) override {
        int flags = (options.write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
        if (options.create) flags |= O_CREAT;
        if (options.truncate) flags |= O_TRUNC;
        int fd;
        do {
            fd = ::open(path.c_str(), flags, 0644);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return -errno;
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

    bool exists(const std::string& path) override {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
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
