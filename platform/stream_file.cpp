#include "platform/stream_file.h"

#include "platform/fd_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace tivra::platform {

std::FILE* open_regular_file_for_reading(const std::string& path, uint64_t& size) {
    size = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    size = static_cast<uint64_t>(st.st_size);
    return f;
}

AtomicFileWriter::AtomicFileWriter(std::string path) : path_(std::move(path)), temp_path_(path_ + ".tmp") {
    // The temporary file's name is fixed, so a second writer for the same target (another
    // thread or process) opens the same file. Whoever holds its lock owns it until the
    // rename or the removal; the other fails at once instead of emptying and interleaving
    // with bytes that are about to be renamed over the target. A lock left by no one (a
    // crashed writer's file) is free, and the file is emptied only once it is held. A file
    // system without locks is written as if the lock had been taken.
    // The open does not wait (a FIFO under the name would hold it until a reader came) and
    // does not follow a link (emptying the file would empty whatever the link leads to); only
    // a regular file is written.
    const int fd = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    const bool held_elsewhere = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (held_elsewhere || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return;
    }
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
        ::close(fd);
        ::unlink(temp_path_.c_str());
        return;
    }
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
}

AtomicFileWriter::~AtomicFileWriter() {
    discard();
}

void AtomicFileWriter::write(const void* data, size_t size) {
    if (!file_ || failed_ || size == 0) return;
    if (std::fwrite(data, 1, size, file_) != size) failed_ = true;
}

bool AtomicFileWriter::commit() {
    if (!file_ || failed_) {
        discard();
        return false;
    }
    // Renamed or removed while the lock is still held (closing releases it), so no other
    // writer can take the file over in between.
    bool ok = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
    ok = ok && ::rename(temp_path_.c_str(), path_.c_str()) == 0;
    if (!ok) ::unlink(temp_path_.c_str());
    std::fclose(file_);
    file_ = nullptr;
    if (!ok) return false;
    sync_folder(folder_of(path_));
    return true;
}

void AtomicFileWriter::discard() {
    if (!file_) return;
    ::unlink(temp_path_.c_str());
    std::fclose(file_);
    file_ = nullptr;
}

}  // namespace tivra::platform
