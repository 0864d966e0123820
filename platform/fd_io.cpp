/*
 * Loops raw read and write calls until a whole buffer has moved, and opens a folder only to fsync
 * it. atomic_file uses these to write its temporary file and make the rename durable.
 */
#include "platform/fd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tivra::platform {

bool write_fully(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // A write returning 0 is treated as failure so that the loop cannot spin; for read, 0
        // means the file ended short.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool read_fully(int fd, void* out, size_t size) {
    auto* p = static_cast<char*>(out);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int sync_folder(const std::string& folder) {
    // O_DIRECTORY makes a path that names a file fail, and that errno is returned.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

}  // namespace tivra::platform
