// The database exports of libtivra.so against the same operations on the C++ engine, in one
// process, on the same disk: 1,000,000 inserts of random 16-byte keys with 100-byte values in
// one transaction plus its commit, then 1,000,000 point gets in random order. Prints
// exports/C++ per workload (target: at most 1.2x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "core/database.h"
#include "core/text.h"
#include "exports/tivra.h"

namespace {

using namespace tivra;
using Clock = std::chrono::steady_clock;

// One million keys, each inserted once and each looked up once, in every workload.
constexpr size_t kEntries = 1000000;

struct Data {
    std::vector<std::array<uint8_t, 16>> keys;
    // All keys share this one 100-byte value, so the sizes returned by the gets show whether every
    // key was found: finding them all sums to 100,000,000 bytes.
    std::vector<uint8_t> value = std::vector<uint8_t>(100, 0x5A);
    std::vector<size_t> probe;  // a random order of all keys
    Data() {
        // The fixed seed 7 makes the keys repeat across runs; two 64-bit draws fill each 16-byte
        // key.
        std::mt19937_64 rng(7);
        keys.resize(kEntries);
        for (auto& k : keys) {
            for (size_t i = 0; i < 16; i += 8) {
                const uint64_t r = rng();
                std::memcpy(k.data() + i, &r, 8);
            }
        }
        probe.resize(kEntries);
        for (size_t i = 0; i < kEntries; ++i) probe[i] = i;
        // The shuffle goes on drawing from the same generator after the keys, so the seed also
        // fixes the probe order.
        std::shuffle(probe.begin(), probe.end(), rng);
    }
};

const Data& data() {
    static const Data d;
    return d;
}

const std::filesystem::path& dir() {
    static const std::filesystem::path d = make_bench_dir("tivra-exports-bench-");
    return d;
}

// Wall seconds per workload name, read by main for the table; a later run under the same name
// overwrites an earlier one.
std::map<std::string, double> seconds;

void record(benchmark::State& state, const std::string& name, Clock::time_point start) {
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    seconds[name] = s;
    // With UseManualTime the reported time is this span alone, so creating and opening the
    // database before start are not counted.
    state.SetIterationTime(s);
}

// The C++ engine, opened once for both workloads.
std::unique_ptr<Database> cpp_db;
// The handle that ExportInsert opens and ExportGet uses and then closes; 0 means creation failed.
uint64_t export_db = 0;

void CppInsert(benchmark::State& state) {
    for (auto _ : state) {
        auto created = Database::create(dir() / "cpp.vrld", false);
        if (!created) state.SkipWithError("create failed");
        // Left open in cpp_db so that CppGet reads the same database, which is why the insert has
        // to run before the get.
        cpp_db = std::move(created.value());
        const Data& d = data();
        const auto start = Clock::now();
        // All million inserts go into one transaction, and the commit falls inside the timed span.
        cpp_db->begin();
        for (const auto& k : d.keys) {
            if (!cpp_db->content_tree()->insert(ByteSpan{k.data(), k.size()}, ByteSpan{d.value.data(), d.value.size()}))
                state.SkipWithError("insert failed");
        }
        if (!cpp_db->commit()) state.SkipWithError("commit failed");
        record(state, "insert/cpp", start);
    }
}

void ExportInsert(benchmark::State& state) {
    for (auto _ : state) {
        // The export API takes a UTF-16 path, so the UTF-8 path is converted first.
        const std::u16string path = utf8_to_wide((dir() / "exports.vrld").string());
        export_db = tivra_db_create(path.c_str());
        if (export_db == 0) state.SkipWithError("create failed");
        const Data& d = data();
        const int value_len = static_cast<int>(d.value.size());
        const auto start = Clock::now();
        tivra_db_begin(export_db);
        for (const auto& k : d.keys) {
            if (tivra_db_insert(export_db, k.data(), 16, d.value.data(), value_len) != 0)
                state.SkipWithError("insert failed");
        }
        if (tivra_db_commit(export_db) != 0) state.SkipWithError("commit failed");
        record(state, "insert/exports", start);
    }
}

void CppGet(benchmark::State& state) {
    for (auto _ : state) {
        const Data& d = data();
        size_t found = 0;
        const auto start = Clock::now();
        for (const size_t i : d.probe) {
            auto value = cpp_db->content_tree()->get(ByteSpan{d.keys[i].data(), 16});
            // A missing key adds nothing, so found falls short of 100,000,000 and the run is
            // marked as an error.
            found += value ? value.value().size() : 0;
        }
        record(state, "get/cpp", start);
        if (found != kEntries * d.value.size()) state.SkipWithError("values missing");
        // Closed only after the gets, since CppInsert left it open for them.
        cpp_db.reset();
    }
}

void ExportGet(benchmark::State& state) {
    for (auto _ : state) {
        const Data& d = data();
        size_t found = 0;
        // 128 bytes holds the 100-byte value, and size receives the value's length.
        uint8_t buffer[128];
        const auto start = Clock::now();
        for (const size_t i : d.probe) {
            int size = 0;
            if (tivra_db_search(export_db, d.keys[i].data(), 16, buffer, sizeof buffer, &size) == 0)
                found += static_cast<size_t>(size);
        }
        record(state, "get/exports", start);
        if (found != kEntries * d.value.size()) state.SkipWithError("values missing");
        // Closes the handle that ExportInsert opened, so this has to run after ExportInsert.
        tivra_db_close(export_db);
    }
}

}  // namespace

int main(int argc, char** argv) {
    (void)data();
    for (auto [name, fn] : std::vector<std::pair<const char*, void (*)(benchmark::State&)>>{
             {"insert/cpp", CppInsert},
             {"insert/exports", ExportInsert},
             {"get/cpp", CppGet},
             {"get/exports", ExportGet}}) {
        // One iteration each, timed by record(); the list order (insert/cpp, insert/exports,
        // get/cpp, get/exports) is the run order, which the shared handles rely on.
        benchmark::RegisterBenchmark(name, fn)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%-34s %10s %10s %8s %8s\n", "workload (1,000,000 operations)", "exports s", "C++ s", "ratio",
                "target");
    for (const char* workload : {"insert", "get"}) {
        const std::string w = workload;
        // A workload that lacks either side, for example because a filter left it out, is dropped
        // from the table.
        if (!seconds.count(w + "/exports") || !seconds.count(w + "/cpp")) continue;
        const double ours = seconds[w + "/exports"], base = seconds[w + "/cpp"];
        // The ratio is exports over C++: 1.10 s against 1.00 s prints 1.10x next to the 1.2x
        // target.
        std::printf("%-34s %10.3f %10.3f %7.2fx %7.1fx\n", workload, ours, base, ours / base, 1.2);
    }
    // Removes the folder with both database files in it.
    std::filesystem::remove_all(dir());
    return 0;
}
