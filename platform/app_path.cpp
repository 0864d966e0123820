/*
 * Finds the program's folder from the /proc/self/exe link and joins file names onto it. A test
 * override is held under a mutex, and app_path consults it on every call before using the folder
 * cached on first use.
 */
#include "platform/app_path.h"

#include <unistd.h>

#include <mutex>
#include <vector>

namespace tivra {

namespace {

std::mutex& override_mutex() {
    static std::mutex m;
    return m;
}

std::string& override_dir() {
    static std::string dir;
    return dir;
}

}  // namespace

std::string get_exe_dir() {
    // readlink does not terminate the name and reports truncation only by filling the buffer,
    // so grow until the name fits.
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return ".";
        if (static_cast<size_t>(n) < buffer.size()) {
            std::string path(buffer.data(), static_cast<size_t>(n));
            const size_t slash = path.find_last_of('/');
            if (slash == std::string::npos) return ".";
            if (slash == 0) return "/";
            return path.substr(0, slash);
        }
        // Names longer than 1 MiB are given up as unreadable.
        if (buffer.size() >= (1u << 20)) return ".";
        buffer.resize(buffer.size() * 2);
    }
}

std::string app_path(const std::string& relative) {
    {
        std::lock_guard<std::mutex> lock(override_mutex());
        // The override wins on every call, even after the folder has been cached.
        if (!override_dir().empty()) return override_dir() + "/" + relative;
    }
    static const std::string dir = get_exe_dir();
    // Avoids "//x" when the program sits in the root folder.
    if (dir == "/") return dir + relative;
    return dir + "/" + relative;
}

void set_app_dir_for_testing(const std::string& dir) {
    std::lock_guard<std::mutex> lock(override_mutex());
    override_dir() = dir;
}

}  // namespace tivra
