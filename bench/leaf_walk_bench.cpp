// Memory of a checked leaf walk: a count over a tree whose leaves fill the file (one entry of
// 3000 bytes per leaf), with the peak of the heap the count takes above what the open database
// already holds (its page cache full), against the file's size. The yardstick for the time is a plain read of every
// page of the file with pread, the least a walk over all leaves can cost.
//
// The file is TIVRA_LEAF_WALK_MIB MiB (1024 when unset); it is built once in the temporary folder
// and removed at the end. Prints the count's peak heap per page of the file and its time as a
// ratio to the plain read.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "core/database.h"

namespace {

// Heap in use and its peak, counted by the global operator new and delete below.
std::atomic<int64_t> heap_now{0};
std::atomic<int64_t> heap_peak{0};

void* counted_alloc(size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    const int64_t now = heap_now += static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = heap_peak.load();
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void counted_free(void* p) {
    if (p == nullptr) return;
    heap_now -= static_cast<int64_t>(malloc_usable_size(p));
    std::free(p);
}

}  // namespace

void* operator new(size_t size) {
    return counted_alloc(size);
}
void* operator new[](size_t size) {
    return counted_alloc(size);
}
void operator delete(void* p) noexcept {
    counted_free(p);
}
void operator delete[](void* p) noexcept {
    counted_free(p);
}
void operator delete(void* p, size_t) noexcept {
    counted_free(p);
}
void operator delete[](void* p, size_t) noexcept {
    counted_free(p);
}

namespace {

using namespace tivra;
using Clock = std::chrono::steady_clock;

constexpr size_t kValueSize = 3000;  // two do not fit in one leaf

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Big-endian, so that the keys ascend as the numbers do.
std::vector<uint8_t> key_of(uint64_t i) {
    std::vector<uint8_t> key(8);
    for (size_t b = 0; b < 8; ++b) key[b] = static_cast<uint8_t>(i >> (56 - 8 * b));
    return key;
}

bool build(const std::filesystem::path& path, uint64_t leaves) {
    auto db = Database::create(path, false);
    if (!db) {
        std::fprintf(stderr, "create: %s\n", db.error().message.c_str());
        return false;
    }
    const std::vector<uint8_t> value(kValueSize, 0x5A);
    for (uint64_t i = 0; i < leaves; ++i) {
        if (!(*db)->content_tree()->insert(ByteSpan(key_of(i)), ByteSpan(value))) {
            std::fprintf(stderr, "insert %llu failed\n", static_cast<unsigned long long>(i));
            return false;
        }
    }
    return static_cast<bool>((*db)->flush());
}

std::filesystem::path dir() {
    static const std::filesystem::path d = make_bench_dir("tivra-leaf-walk-bench-");
    return d;
}

uint64_t leaves = 0;
double plain_seconds = 0;
double count_seconds = 0;
int64_t count_peak = 0;

// Reads every page of the file once, in order; the second of two runs, so that the file is in
// the system's cache as it is for the count.
void PlainRead(benchmark::State& state) {
    for (auto _ : state) {
        for (int run = 0; run < 2; ++run) {
            const int fd = ::open((dir() / "walk.vrld").c_str(), O_RDONLY);
            if (fd < 0) return state.SkipWithError("open");
            std::array<uint8_t, kPageSize> page{};
            uint64_t sum = 0;
            const auto start = Clock::now();
            for (off_t at = 0; ::pread(fd, page.data(), page.size(), at) == static_cast<ssize_t>(page.size());
                 at += static_cast<off_t>(kPageSize)) {
                sum += page[8];
            }
            plain_seconds = seconds_since(start);
            ::close(fd);
            benchmark::DoNotOptimize(sum);
        }
    }
}

void Count(benchmark::State& state) {
    for (auto _ : state) {
        auto db = Database::open(dir() / "walk.vrld", false);
        if (!db) return state.SkipWithError(db.error().message.c_str());
        // A first count fills the page cache, so that the measured one allocates only what the
        // walk itself keeps.
        if (!(*db)->content_tree()->count()) return state.SkipWithError("count failed");
        const int64_t before = heap_now.load();
        heap_peak.store(before);
        const auto start = Clock::now();
        auto counted = (*db)->content_tree()->count();
        count_seconds = seconds_since(start);
        count_peak = heap_peak.load() - before;
        if (!counted || *counted != leaves) return state.SkipWithError("count failed or wrong");
        state.counters["peak_heap_bytes"] = static_cast<double>(count_peak);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* mib_text = std::getenv("TIVRA_LEAF_WALK_MIB");
    const uint64_t mib = mib_text != nullptr ? std::strtoull(mib_text, nullptr, 10) : 1024;
    leaves = mib * 1024 * 1024 / kPageSize;
    const auto path = dir() / "walk.vrld";
    const auto start = Clock::now();
    if (!build(path, leaves)) return 1;
    std::printf("built %llu leaves in %.1f s\n", static_cast<unsigned long long>(leaves),
                seconds_since(start));

    benchmark::RegisterBenchmark("plain_read/yardstick", PlainRead)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("count/ours", Count)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double pages = static_cast<double>(std::filesystem::file_size(path)) / kPageSize;
    std::printf("\nfile: %.0f MiB, %.0f pages\n", pages * kPageSize / (1 << 20), pages);
    if (count_seconds > 0) {
        std::printf("count: peak heap %lld bytes, %.3f bytes per page of the file\n",
                    static_cast<long long>(count_peak), static_cast<double>(count_peak) / pages);
    }
    if (count_seconds > 0 && plain_seconds > 0) {
        std::printf("count / plain read: %.2fx (%.3f s / %.3f s)\n", count_seconds / plain_seconds,
                    count_seconds, plain_seconds);
    }
    std::filesystem::remove_all(dir());
    return 0;
}
