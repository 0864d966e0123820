/*
 * Opens a path without blocking and refuses anything but a regular file. It then reads at most
 * max_bytes into a string sized from fstat.
 */
#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tivra {

bool read_regular_file(const std::string& path, size_t max_bytes, std::string& out, std::string* why) {
    out.clear();
    // err 0: a FIFO or a device.
    auto failed = [&](int err) {
        if (why) *why = err != 0 ? std::generic_category().message(err) : "Not a regular file";
        return false;
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return failed(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return failed(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return failed(S_ISDIR(st.st_mode) ? EISDIR : 0);
    }
    // The size is taken once, so bytes added later are not read.
    size_t want = static_cast<size_t>(st.st_size) < max_bytes ? static_cast<size_t>(st.st_size) : max_bytes;
    try {
        // A huge size can throw on allocation, which is reported as ENOMEM's message.
        out.resize(want);
    } catch (...) {
        ::close(fd);
        out.clear();
        return failed(ENOMEM);
    }
    size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, out.data() + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        // A read error after opening ends the loop the same way end of file does: true is still
        // returned, with the bytes read so far.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return true;
}

}  // namespace tivra
