// Loading and unloading the library: a private copy of libtivra.so is loaded with dlopen in a
// child process, so that its objects are fresh and its unload really happens.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/exports/library_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/deadline.h"
#include "tests/support/http_test_server.h"

namespace tivra::testing {
namespace {

// Threads of this process, leaving out those of a test server it runs.
size_t thread_count() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != kServerThreadName) ++n;
    }
    return n;
}

// Whether the thread count comes back to `expected` within a few seconds. A thread that has been
// joined can stay listed in /proc for a moment after the join on a busy machine: only a thread
// that stays is a difference.
bool thread_count_returns_to(size_t expected) {
    return wait_until([&] { return thread_count() == expected; }, std::chrono::seconds(5));
}

bool mapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::stringstream all;
    all << maps.rdbuf();
    return all.str().find(path) != std::string::npos;
}

// A loaded private copy of the library.
class LoadedCopy {
public:
    explicit LoadedCopy(const std::string& path) : path_(path) {
        std::filesystem::copy_file(TIVRA_LIBRARY, path_);
        handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    bool loaded() const { return handle_ != nullptr; }
    template <typename F>
    F* get(const char* name) const {
        return reinterpret_cast<F*>(dlsym(handle_, name));
    }
    void unload() {
        if (handle_ != nullptr) dlclose(handle_);
        handle_ = nullptr;
    }

private:
    std::string path_;
    void* handle_ = nullptr;
};

TEST(Unload, StoppingIndexingThenUnloadingLeavesNoThreadAndNoMapping) {
    TempDir dir;
    dir.write("docs/a.txt", "apple banana\n");
    const std::string copy = dir / "libcopy.so";
    const std::u16string root = u16(dir / "docs");

    const int status = tivra::test::run_in_child([&] {
        // The server runs in the child, started after the fork, so the child reads its records
        // directly and no thread of the test process runs at the fork.
        HttpTestServer stalled;
        stalled.route("/health", Reply::json(R"({"status":"ok"})"));
        stalled.route("/embed_batch", Reply::stall());
        const std::u16string url = u16(stalled.base_url());
        auto embedding_arrived = [&] {
            for (const RecordedRequest& request : stalled.requests()) {
                if (request.path() == "/embed_batch") return true;
            }
            return false;
        };

        const size_t threads_before = thread_count();
        LoadedCopy library(copy);
        if (!library.loaded()) return 10;
        if (!thread_count_returns_to(threads_before)) return 11;  // loading starts no thread
        auto* start = library.get<int(const char16_t*, const char16_t*)>("tivra_index_start");
        auto* stop = library.get<void()>("tivra_index_stop");
        auto* running = library.get<int()>("tivra_index_running");
        // Wait until the worker is inside its embedding request, as the server reports. A run
        // that ends before it got there (its health probe gave up on a starved machine)
        // starts again.
        start(root.c_str(), url.c_str());
        int runs = 1;
        const bool arrived = wait_until([&] {
            if (embedding_arrived()) return true;
            if (running() == 0 && ++runs <= 50) start(root.c_str(), url.c_str());
            return false;
        });
        if (!arrived) return runs > 50 ? 12 : 17;
        if (running() != 1) return 13;  // the stalled request holds the run
        stop();
        if (running() != 0) return 14;
        library.unload();
        if (mapped(copy)) return 15;
        if (!thread_count_returns_to(threads_before)) return 16;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(Unload, DatabasesLeftOpenAreFlushedAtUnloadAndHandlesStartAgain) {
    TempDir dir;
    const std::u16string path = u16(dir / "left.vrld");
    const std::string copy = dir / "libcopy.so";
    const int status = tivra::test::run_in_child([&] {
        using Open = uint64_t(const char16_t*);
        using Insert = int(uint64_t, const uint8_t*, int, const uint8_t*, int);
        using Search = int(uint64_t, const uint8_t*, int, uint8_t*, int, int*);
        LoadedCopy first(copy);
        if (!first.loaded()) return 10;
        const uint64_t h = first.get<Open>("tivra_db_create")(path.c_str());
        if (h != 1) return 11;
        if (first.get<Insert>("tivra_db_insert")(h, bytes("k"), 1, bytes("kept"), 4) != 0) return 12;
        first.unload();  // no close: the unload closes it

        std::filesystem::remove(copy);
        LoadedCopy second(copy);
        if (!second.loaded()) return 13;
        const uint64_t again = second.get<Open>("tivra_db_open")(path.c_str());
        if (again != 1) return 14;  // the new load counts from 1 again
        int size = 0;
        if (second.get<Search>("tivra_db_search")(again, bytes("k"), 1, nullptr, 0, &size) != 0 || size != 4)
            return 15;
        second.unload();
        return 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tivra::testing
