/*
 * Implements the test file helpers: temporary folders, whole-file reads, sparse files, giving up
 * root's file-system ids, and freeing calls stuck in a FIFO open. Both FIFO helpers go through
 * run_with_peer. It runs the call on a worker thread while this thread repeats a step that can
 * free it. When the call has not returned within kWaitLimit, it ends the program through
 * end_stuck.
 */
#include "tests/support/files.h"
#include "tests/support/deadline.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace tivra::testing {

namespace {

// Runs `call` on a thread and `step` on this one until `call` has returned.
void run_with_peer(const std::string& fifo, const std::function<void()>& call,
                   const std::function<void()>& step) {
    // wait_until runs the step once per poll, about every millisecond, until the worker sets done.
    // A stuck worker could never be joined, so end_stuck exits the process instead of reaching the
    // join.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        call();
        done = true;
    });
    const bool returned = wait_until([&] {
        step();
        return done.load();
    });
    if (!returned) end_stuck(("a call on the FIFO " + fifo + " returning").c_str());
    worker.join();
}

}  // namespace

void run_releasing_fifo(const std::string& fifo, const std::function<void()>& call, std::string_view feed) {
    run_with_peer(fifo, call, [&] {
        // Opens only while a reader has the FIFO open (ENXIO otherwise).
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // The open fails with ENXIO when no reader has the FIFO open yet; the next poll simply
        // tries again.
        if (fd < 0) return;
        if (!feed.empty()) {
            // A short or failed write is ignored; the opener reads what arrived, then the end of
            // file once fd closes.
            const ssize_t n = ::write(fd, feed.data(), feed.size());
            (void)n;
        }
        ::close(fd);
    });
}

std::string run_draining_fifo(const std::string& fifo, const std::function<void()>& call) {
    std::string drained;
    // Opened non-blocking, so this succeeds at once without a writer. This thread then holds a
    // reader for the whole call, which lets the call's write-side open and writes proceed.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open the FIFO " + fifo);
    char buffer[4096];
    const auto drain = [&] {
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // Stops at 0 when no writer has it open, and at -1 (EAGAIN) when the pipe is empty but
            // a writer is still open.
            if (n <= 0) break;
            drained.append(buffer, static_cast<size_t>(n));
        }
    };
    run_with_peer(fifo, call, [&] {
        drain();
        // An open for reading that waits for a writer is released too, and reads the end.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    });
    // A last drain after the worker has returned catches what it wrote after the final step.
    drain();
    ::close(fd);
    return drained;
}

AsOrdinaryUser::AsOrdinaryUser() {
    // Only root is changed; for any other user ok_ stays true, since nothing needs changing.
    if (::geteuid() != 0) return;
    constexpr unsigned kNobody = 65534;
    // setfsuid and setfsgid report the previous id whether or not they changed it: ask again.
    ::setfsgid(kNobody);
    ::setfsuid(kNobody);
    changed_ = true;
    // Passing -1, which is not a valid id, changes nothing and returns the current id, so this
    // reads both ids back. changed_ is set first so the destructor restores root even if only one
    // change took.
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

std::string make_sparse(const std::string& path, uint64_t length) {
    std::error_code ec;
    std::filesystem::resize_file(path, length, ec);
    if (ec)
        return "the file system cannot hold a sparse file of " + std::to_string(length) +
               " bytes: " + ec.message();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "the sparse file cannot be examined";
    // st_blocks counts 512-byte units; more than 64 MiB actually allocated means the added length
    // was filled in rather than left as a hole.
    if (uint64_t(st.st_blocks) * 512 > (uint64_t(64) << 20))
        return "the file system does not keep the file sparse";
    return "";
}

TempDir::TempDir() {
    // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700.
    std::string pattern = (std::filesystem::temp_directory_path() / "tivra-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(std::string_view name, std::string_view content) const {
    const std::string full = *this / name;
    // Creates any missing parent folders for names with slashes; a failed write goes unreported.
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream out(full, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return full;
}

}  // namespace tivra::testing
