// The storage engine against SQLite, in one process, on the same disk, with the same page size
// (4096) and cache (1 MiB): a WITHOUT ROWID key/value table through prepared statements, in WAL
// mode with synchronous FULL. Workloads: a bulk insert of 1,000,000 random 16-byte keys with
// 100-byte values in one transaction plus its commit; 1,000,000 random point gets; a full range
// scan; 1,000 single-key insert+commit cycles; opening the 1,000,000-record file and reading one
// key (also with a free id in the header, which the open drops). Prints ours/SQLite per workload,
// then the open with and without the walk over the trees' internal pages that every open runs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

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
#include "core/btree_node.h"
#include "core/database.h"
#include "core/tree_pages.h"

namespace {

using namespace tivra;
using Clock = std::chrono::steady_clock;

// Records in each large file: the number of keys drawn, the length of the probe order, and the
// count that the point-get and scan checks expect.
constexpr size_t kEntries = 1000000;
// Single-key commit cycles, run as kCommits / 100 = 10 rounds of 100, so only whole hundreds are
// run.
constexpr size_t kCommits = 1000;

// Keys, value and probe order are built once and shared by every workload of both engines, so each
// engine stores and reads identical data.
struct Data {
    std::vector<std::array<uint8_t, 16>> keys;
    std::vector<uint8_t> value = std::vector<uint8_t>(100, 0x5A);
    std::vector<size_t> probe;  // a random order of all keys
    Data() {
        // A fixed seed, so the keys and the probe order are the same on every run.
        std::mt19937_64 rng(42);
        keys.resize(kEntries);
        for (auto& k : keys) {
            // Two 64-bit draws fill each 16-byte key, copied in host byte order.
            for (size_t i = 0; i < 16; i += 8) {
                uint64_t r = rng();
                std::memcpy(k.data() + i, &r, 8);
            }
        }
        // The probe order starts as 0..kEntries-1 and is shuffled by the same generator after the
        // keys are drawn, so it is also fixed by the seed.
        probe.resize(kEntries);
        for (size_t i = 0; i < kEntries; ++i) probe[i] = i;
        std::shuffle(probe.begin(), probe.end(), rng);
    }
};

// Built on its first call; main calls it before any benchmark so that building a million keys is
// never inside a timed span.
const Data& data() {
    static const Data d;
    return d;
}

// Made once; every file of both engines lives here, and main removes the whole folder at the end.
std::filesystem::path dir() {
    static const std::filesystem::path d = make_bench_dir("tivra-storage-bench-");
    return d;
}

// Timings for the tables main prints. Engine rows use "<workload>/<engine>"; the open-walk rows
// use "open with walk, <size>" and "walk alone, <size>".
std::map<std::string, double> seconds;  // "<workload>/<engine>"

// Measures from start to now and stores it under name for main's tables and as the counter "s" in
// the benchmark's own report.
void record(benchmark::State& state, const std::string& name, Clock::time_point start) {
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    seconds[name] = s;
    state.counters["s"] = s;
}

// Callers write `return fail(...)`, which leaves the benchmark before record runs, so that
// workload has no entry and main skips its row.
void fail(benchmark::State& state, const std::string& what) {
    state.SkipWithError(what.c_str());
}

// --- ours ---------------------------------------------------------------------------------

std::unique_ptr<Database> open_ours(const std::string& name, bool create) {
    // Creates a new file or opens an existing one in the bench folder.
    auto db = create ? Database::create(dir() / name, false) : Database::open(dir() / name, false);
    if (!db) std::fprintf(stderr, "%s: %s\n", name.c_str(), db.error().message.c_str());
    // Null when the create or open fails; the error is already printed.
    return db ? std::move(*db) : nullptr;
}

// Writes ours.vrld, which the point-get, scan and open benchmarks then read, so it must run before
// them. The timer covers begin through commit, not the create.
void OursBulkInsert(benchmark::State& state) {
    for (auto _ : state) {
        auto db = open_ours("ours.vrld", true);
        const auto start = Clock::now();
        db->begin();
        BTree& tree = *db->content_tree();
        for (const auto& k : data().keys) {
            if (!tree.insert(ByteSpan(k.data(), 16), ByteSpan(data().value))) return fail(state, "insert");
        }
        if (!db->commit()) return fail(state, "commit");
        record(state, "bulk insert + commit/ours", start);
    }
}

// The open is outside the timer. Every key is looked up once in the shuffled order, and all
// kEntries must be found.
void OursPointGet(benchmark::State& state) {
    for (auto _ : state) {
        auto db = open_ours("ours.vrld", false);
        if (!db) return fail(state, "open");
        BTree& tree = *db->content_tree();
        const auto start = Clock::now();
        size_t found = 0;
        for (size_t i : data().probe) found += tree.get(ByteSpan(data().keys[i].data(), 16)) ? 1 : 0;
        record(state, "point get/ours", start);
        if (found != kEntries) return fail(state, "missing keys");
    }
}

// A range from sixteen 0x00 bytes to sixteen 0xFF bytes bounds every 16-byte key, so it must
// return all kEntries entries.
void OursFullScan(benchmark::State& state) {
    for (auto _ : state) {
        auto db = open_ours("ours.vrld", false);
        if (!db) return fail(state, "open");
        const std::vector<uint8_t> lo(16, 0x00), hi(16, 0xFF);
        const auto start = Clock::now();
        auto all = db->content_tree()->range(ByteSpan(lo), ByteSpan(hi));
        record(state, "full scan/ours", start);
        if (!all || all->size() != kEntries) return fail(state, "scan");
    }
}

// Opening the 1,000,000-record file and reading one key, as a program does when it opens a
// document; the median of 21 opens. With `free_list` a copy whose header lists one free id is
// opened (the open drops it: the id is a live page).
void OursOpen(benchmark::State& state, bool free_list) {
    // With free_list, ours.vrld is copied once per iteration and the copy's header is patched
    // before each of the 21 rounds.
    for (auto _ : state) {
        std::string name = "ours.vrld";
        if (free_list) {
            name = "ours-free.vrld";
            std::filesystem::copy_file(dir() / "ours.vrld", dir() / name,
                                       std::filesystem::copy_options::overwrite_existing);
        }
        std::vector<double> times;
        // 21 timings, so the median after sorting is times[10].
        for (int round = 0; round < 21; ++round) {
            if (free_list) {
                // free_count 1, free_ids[0] 1, the header stamped again: rewritten before each
                // open (an open drops a live id).
                std::FILE* f = std::fopen((dir() / name).c_str(), "r+b");
                if (!f) return fail(state, "patch");
                std::array<uint8_t, kPageSize> header{};
                // On a short read the write is skipped and the round fails, so a partly read
                // header is never written back.
                const bool read = std::fread(header.data(), 1, kPageSize, f) == kPageSize;
                store_u32(header.data() + 84, 1);
                store_u64(header.data() + 88, 1);
                stamp_header_page(header.data());
                // Back to page 0 to overwrite the header in place; a stream opened for update also
                // needs a positioning call between a read and a write.
                std::fseek(f, 0, SEEK_SET);
                const bool written = read && std::fwrite(header.data(), 1, kPageSize, f) == kPageSize;
                std::fclose(f);
                if (!written) return fail(state, "patch");
            }
            // The timer starts after the patch, so it covers only the open and one get.
            const auto start = Clock::now();
            auto db = open_ours(name, false);
            if (!db) return fail(state, "open");
            // Keys 0..20, one per round, all of them in the file.
            if (!db->content_tree()->get(ByteSpan(data().keys[round].data(), 16))) return fail(state, "get");
            times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        std::sort(times.begin(), times.end());
        const std::string workload = free_list ? "open, free list + 1 get" : "open + 1 get";
        // Only the median is kept, so a few slow opens do not move the result.
        seconds[workload + "/ours"] = times[times.size() / 2];
        state.counters["s"] = times[times.size() / 2];
    }
}

// The walk over the trees' internal pages that every open runs (it refuses a page named twice
// and checks the header's free ids), against the whole open: the median open of the file plus
// one get, and the median walk alone over a new cache of the open database's file, each of 21
// rounds. The open without the walk is the difference. Files: the 1,000,000-record one and a
// small one of 1,000 records.
void OursOpenWalk(benchmark::State& state, bool small) {
    // The small file is created again each iteration from the first 1,000 keys and flushed; the
    // large one is the file the bulk insert wrote.
    for (auto _ : state) {
        const std::string name = small ? "ours-small.vrld" : "ours.vrld";
        const size_t keys = small ? 1000 : kEntries;
        if (small) {
            auto db = open_ours(name, true);
            if (!db) return fail(state, "create");
            for (size_t i = 0; i < keys; ++i)
                if (!db->content_tree()->insert(ByteSpan(data().keys[i].data(), 16), ByteSpan(data().value)))
                    return fail(state, "insert");
            if (!db->flush()) return fail(state, "flush");
        }
        std::vector<double> opens, walks;
        for (int round = 0; round < 21; ++round) {
            auto start = Clock::now();
            auto db = open_ours(name, false);
            if (!db) return fail(state, "open");
            // For the small file, round % keys equals round, since round stays below 21.
            if (!db->content_tree()->get(ByteSpan(data().keys[round % keys].data(), 16))) return fail(state, "get");
            // The open time is taken before the walk's cache is built, so it does not include the
            // walk measured next.
            opens.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            // The walk runs over a cache of its own rather than the one the open filled, so its
            // time includes reading the pages.
            PageCache cold(&db->file(), kCachePages);
            cold.set_page_check(node_page_sound);
            auto pages = db->file().page_count();
            if (!pages) return fail(state, "page count");
            start = Clock::now();
            // Walks from the header's roots up to the file's page count; a walk that fails or is
            // not complete fails the benchmark.
            auto walked = walk_tree_pages(cold, db->header().roots, kTreeCount, *pages);
            walks.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            if (!walked || !walked->complete) return fail(state, "walk");
        }
        std::sort(opens.begin(), opens.end());
        std::sort(walks.begin(), walks.end());
        const std::string size = small ? "1,000 keys" : "1M keys";
        // Stored under keys that main's second table reads, not under the "<workload>/<engine>"
        // form.
        seconds["open with walk, " + size] = opens[opens.size() / 2];
        seconds["walk alone, " + size] = walks[walks.size() / 2];
        state.counters["open_s"] = opens[opens.size() / 2];
        state.counters["walk_s"] = walks[walks.size() / 2];
    }
}

// --- SQLite -------------------------------------------------------------------------------

sqlite3* open_sqlite(const std::string& name, bool create) {
    const std::string path = (dir() / name).string();
    // A new file also drops any -wal and -shm files from an earlier run, so an old log is not
    // applied to the new table.
    if (create) {
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-wal");
        std::filesystem::remove(path + "-shm");
    }
    sqlite3* db = nullptr;
    // Null on failure.
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return nullptr;
    // A negative cache_size is in KiB, so -1024 is 1 MiB, as for ours. page_size is set before the
    // table is created, so it applies to the new file. The results of these statements are not
    // checked.
    sqlite3_exec(db,
                 "PRAGMA page_size=4096; PRAGMA cache_size=-1024; PRAGMA journal_mode=WAL; "
                 "PRAGMA synchronous=FULL;",
                 nullptr, nullptr, nullptr);
    if (create) {
        // WITHOUT ROWID stores each row in the key's own B-tree, like a key/value tree.
        sqlite3_exec(db, "CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;", nullptr, nullptr,
                     nullptr);
    }
    return db;
}

void SqliteBulkInsert(benchmark::State& state) {
    for (auto _ : state) {
        sqlite3* db = open_sqlite("sqlite.db", true);
        sqlite3_stmt* ins = nullptr;
        // Prepared once and bound for each row. SQLITE_STATIC lets SQLite use the buffers without
        // copying them; they live in data() for the whole run.
        sqlite3_prepare_v2(db, "INSERT INTO kv(k, v) VALUES(?, ?)", -1, &ins, nullptr);
        const auto start = Clock::now();
        // BEGIN and COMMIT are inside the timer, as begin and commit are for ours.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (const auto& k : data().keys) {
            sqlite3_bind_blob(ins, 1, k.data(), 16, SQLITE_STATIC);
            sqlite3_bind_blob(ins, 2, data().value.data(), 100, SQLITE_STATIC);
            if (sqlite3_step(ins) != SQLITE_DONE) return fail(state, "sqlite insert");
            // Reset so the same statement can be stepped again for the next row.
            sqlite3_reset(ins);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        record(state, "bulk insert + commit/sqlite", start);
        // Statements are finalized before close, since a connection with unfinalized statements
        // does not close.
        sqlite3_finalize(ins);
        sqlite3_close(db);
    }
}

void SqlitePointGet(benchmark::State& state) {
    for (auto _ : state) {
        sqlite3* db = open_sqlite("sqlite.db", false);
        sqlite3_stmt* get = nullptr;
        sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k = ?", -1, &get, nullptr);
        const auto start = Clock::now();
        size_t found = 0;
        // The same shuffled order as our point gets.
        for (size_t i : data().probe) {
            sqlite3_bind_blob(get, 1, data().keys[i].data(), 16, SQLITE_STATIC);
            if (sqlite3_step(get) == SQLITE_ROW) {
                // Copy the value, as our get returns a copy.
                const auto* v = static_cast<const uint8_t*>(sqlite3_column_blob(get, 0));
                std::vector<uint8_t> copy(v, v + sqlite3_column_bytes(get, 0));
                found += copy.size() == 100;
            }
            sqlite3_reset(get);
        }
        record(state, "point get/sqlite", start);
        sqlite3_finalize(get);
        sqlite3_close(db);
        if (found != kEntries) return fail(state, "sqlite missing keys");
    }
}

// Median of 21 rounds; each round's time covers open, prepare, one lookup and close.
void SqliteOpen(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<double> times;
        for (int round = 0; round < 21; ++round) {
            const auto start = Clock::now();
            sqlite3* db = open_sqlite("sqlite.db", false);
            sqlite3_stmt* get = nullptr;
            sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k = ?", -1, &get, nullptr);
            sqlite3_bind_blob(get, 1, data().keys[round].data(), 16, SQLITE_STATIC);
            const bool found = sqlite3_step(get) == SQLITE_ROW;
            sqlite3_finalize(get);
            sqlite3_close(db);
            times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            if (!found) return fail(state, "sqlite get");
        }
        std::sort(times.begin(), times.end());
        seconds["open + 1 get/sqlite"] = times[times.size() / 2];
        // SQLite has no free-list case, so the same median fills both open rows of the table.
        seconds["open, free list + 1 get/sqlite"] = times[times.size() / 2];
        state.counters["s"] = times[times.size() / 2];
    }
}

void SqliteFullScan(benchmark::State& state) {
    for (auto _ : state) {
        sqlite3* db = open_sqlite("sqlite.db", false);
        sqlite3_stmt* scan = nullptr;
        // ORDER BY k follows the primary key's order, so the rows come back sorted like our range.
        sqlite3_prepare_v2(db, "SELECT k, v FROM kv WHERE k >= ? AND k <= ? ORDER BY k", -1, &scan, nullptr);
        const std::vector<uint8_t> lo(16, 0x00), hi(16, 0xFF);
        const auto start = Clock::now();
        // The same bounds as our scan, so every key falls inside them.
        sqlite3_bind_blob(scan, 1, lo.data(), 16, SQLITE_STATIC);
        sqlite3_bind_blob(scan, 2, hi.data(), 16, SQLITE_STATIC);
        // The same result as our range: every entry copied into a list.
        struct Row {
            std::vector<uint8_t> key, value;
        };
        std::vector<Row> rows;
        while (sqlite3_step(scan) == SQLITE_ROW) {
            const auto* k = static_cast<const uint8_t*>(sqlite3_column_blob(scan, 0));
            const auto* v = static_cast<const uint8_t*>(sqlite3_column_blob(scan, 1));
            rows.push_back(Row{std::vector<uint8_t>(k, k + sqlite3_column_bytes(scan, 0)),
                               std::vector<uint8_t>(v, v + sqlite3_column_bytes(scan, 1))});
        }
        record(state, "full scan/sqlite", start);
        sqlite3_finalize(scan);
        sqlite3_close(db);
        if (rows.size() != kEntries) return fail(state, "sqlite scan");
    }
}

// Both engines in alternating rounds of 100 commits each, so that a change in the disk's load
// during the run weighs on both alike.
void SingleCommits(benchmark::State& state) {
    // Both files are created new, so each run commits into empty trees.
    for (auto _ : state) {
        auto ours = open_ours("ours-commits.vrld", true);
        sqlite3* theirs = open_sqlite("sqlite-commits.db", true);
        if (!ours || !theirs) return fail(state, "open");
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(theirs, "INSERT INTO kv(k, v) VALUES(?, ?)", -1, &ins, nullptr);
        BTree& tree = *ours->content_tree();
        double ours_s = 0, theirs_s = 0;
        // Round r commits keys r*100 to r*100+99, first in ours and then in SQLite; 10 rounds
        // cover keys 0..999.
        for (size_t round = 0; round < kCommits / 100; ++round) {
            auto start = Clock::now();
            for (size_t i = round * 100; i < (round + 1) * 100; ++i) {
                // Each key gets its own begin and commit, so every insert pays for a full commit.
                ours->begin();
                if (!tree.insert(ByteSpan(data().keys[i].data(), 16), ByteSpan(data().value)))
                    return fail(state, "insert");
                if (!ours->commit()) return fail(state, "commit");
            }
            ours_s += std::chrono::duration<double>(Clock::now() - start).count();
            start = Clock::now();
            for (size_t i = round * 100; i < (round + 1) * 100; ++i) {
                // One transaction per key, matching ours; with synchronous FULL each COMMIT syncs.
                sqlite3_exec(theirs, "BEGIN", nullptr, nullptr, nullptr);
                sqlite3_bind_blob(ins, 1, data().keys[i].data(), 16, SQLITE_STATIC);
                sqlite3_bind_blob(ins, 2, data().value.data(), 100, SQLITE_STATIC);
                if (sqlite3_step(ins) != SQLITE_DONE) return fail(state, "sqlite insert");
                sqlite3_reset(ins);
                sqlite3_exec(theirs, "COMMIT", nullptr, nullptr, nullptr);
            }
            theirs_s += std::chrono::duration<double>(Clock::now() - start).count();
        }
        seconds["single-key commits/ours"] = ours_s;
        seconds["single-key commits/sqlite"] = theirs_s;
        state.counters["ours_s"] = ours_s;
        state.counters["sqlite_s"] = theirs_s;
        sqlite3_finalize(ins);
        sqlite3_close(theirs);
    }
}

}  // namespace

// Builds the shared data before any benchmark runs.
int main(int argc, char** argv) {
    (void)data();
    // Benchmarks run in this order, so bulk insert must come before the get, scan and open
    // benchmarks that read its files.
    for (auto [name, fn] : std::vector<std::pair<const char*, void (*)(benchmark::State&)>>{
             // The commit cycles run first, while the disk has no write-back of the large files
             // queued: otherwise each sync would also wait for the other engine's bulk data.
             {"single_commits/both", SingleCommits},
             {"bulk_insert/ours", OursBulkInsert},
             {"bulk_insert/sqlite", SqliteBulkInsert},
             {"point_get/ours", OursPointGet},
             {"point_get/sqlite", SqlitePointGet},
             {"full_scan/ours", OursFullScan},
             {"full_scan/sqlite", SqliteFullScan},
             {"open/ours", [](benchmark::State& s) { OursOpen(s, false); }},
             {"open_free_list/ours", [](benchmark::State& s) { OursOpen(s, true); }},
             {"open_walk_1m/ours", [](benchmark::State& s) { OursOpenWalk(s, false); }},
             {"open_walk_small/ours", [](benchmark::State& s) { OursOpenWalk(s, true); }},
             {"open/sqlite", SqliteOpen}}) {
        // Each benchmark runs once and reports wall time, as the workloads wait on the disk.
        benchmark::RegisterBenchmark(name, fn)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // limit is the ratio ours/SQLite that a row aims to stay under; it is printed beside the
    // ratio, not checked.
    struct Target {
        const char* workload;
        double limit;
    };
    std::printf("\n%-26s %10s %10s %8s %8s\n", "workload", "ours s", "sqlite s", "ratio", "target");
    for (const Target& t : {Target{"single-key commits", 1.5}, Target{"bulk insert + commit", 1.5},
                            Target{"point get", 1.0}, Target{"full scan", 1.0}, Target{"open + 1 get", 1.0},
                            Target{"open, free list + 1 get", 1.0}}) {
        const std::string w = t.workload;
        // Skips a workload that failed or was not run for either engine.
        if (!seconds.count(w + "/ours") || !seconds.count(w + "/sqlite")) continue;
        const double ours = seconds[w + "/ours"], theirs = seconds[w + "/sqlite"];
        // Ratio as ours over SQLite: 0.30 s against 0.20 s prints 1.50x.
        std::printf("%-26s %10.6f %10.6f %7.2fx %7.1fx\n", t.workload, ours, theirs, ours / theirs, t.limit);
    }
    std::printf("\n%-26s %12s %12s %12s %10s\n", "open (median of 21)", "with walk s", "walk s", "without s",
                "with/without");
    // The open split into the walk and the rest, for each file size.
    for (const char* size : {"1,000 keys", "1M keys"}) {
        const std::string s = size;
        if (!seconds.count("open with walk, " + s) || !seconds.count("walk alone, " + s)) continue;
        const double with = seconds["open with walk, " + s], walk = seconds["walk alone, " + s];
        // The medians come from separate samples, so the walk can exceed the open; the clamp keeps
        // the remainder positive and the ratio finite. Example: 0.004 s with the walk and 0.001 s
        // for the walk give 0.003 s without it and 1.33x.
        const double without = std::max(with - walk, 1e-9);
        std::printf("%-26s %12.6f %12.6f %12.6f %9.2fx\n", size, with, walk, without, with / without);
    }
    // Removes every database file both engines wrote.
    std::filesystem::remove_all(dir());
    return 0;
}
