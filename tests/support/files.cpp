#include "tests/support/files.h"
#include "tests/support/deadline.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <atomic>

namespace tivra::testing {

void run_releasing_fifo(const std::string& fifo, const std::function<void()>& call) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        call();
        done = true;
    });
    const bool returned = wait_until([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return done.load();
    });
    if (!returned) end_stuck("a call beside a released FIFO returning");
    worker.join();
}

AsOrdinaryUser::AsOrdinaryUser() {
    if (::geteuid() != 0) return;
    constexpr unsigned kNobody = 65534;
    // setfsuid and setfsgid report the previous id whether or not they changed it: ask again.
    ::setfsgid(kNobody);
    ::setfsuid(kNobody);
    changed_ = true;
    ok_ = ::setfsuid(static_cast<uid_t>(-1)) == kNobody && ::setfsgid(static_cast<gid_t>(-1)) == kNobody;
}

AsOrdinaryUser::~AsOrdinaryUser() {
    if (!changed_) return;
    ::setfsuid(0);
    ::setfsgid(0);
}

std::string read_file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tivra-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(std::string_view name, std::string_view content) const {
    const std::string full = *this / name;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream out(full, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return full;
}

}  // namespace tivra::testing
