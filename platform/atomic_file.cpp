#include "platform/atomic_file.h"

#include "platform/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tivra::platform {

bool write_file_atomically(const std::string& path, std::string_view data, unsigned mode) {
    std::string temp = path + ".XXXXXX";
    // mkostemp creates the file with mode 0600; fchmod only ever widens it to what was asked.
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fchmod(fd, static_cast<mode_t>(mode & 0777)) == 0 &&
              write_fully(fd, data.data(), data.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    sync_folder(folder_of(path));
    return true;
}

}  // namespace tivra::platform
