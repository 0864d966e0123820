// Durability under stops and faults, on the simulated disk: a change is cut off at every I/O call
// it makes, the disk keeps, drops or tears what was not synced, and the reopened database must
// hold exactly the state before the change or exactly the state after it, with a sound structure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "core/database.h"
#include "core/wal.h"
#include "tests/core/storage_fixture.h"

namespace tivra::test {
namespace {

using AllTrees = std::vector<TreeContents>;

AllTrees dump_all(Database& db) {
    AllTrees out;
    for (size_t t = 0; t < kTreeCount; ++t) out.push_back(dump_tree(*db.tree(t)));
    return out;
}

std::string value_for(int i, size_t len) {
    return std::string(len, static_cast<char>('a' + i % 26));
}

struct Workload {
    std::string name;
    std::function<void(Database&)> setup;     // the committed state before the change
    std::function<Status(Database&)> change;  // ends with a commit or a flush
    // The change is one transaction: a failure inside it rolls it back completely.
    bool transactional = true;
};

Status insert_all(BTree& t, int from, int to, size_t len) {
    for (int i = from; i < to; ++i) {
        Status s = t.insert(span(key_n(i)), span(value_for(i, len)));
        if (!s) return s;
    }
    return {};
}

Status in_transaction(Database& db, const std::function<Status()>& body) {
    db.begin();
    Status s = body();
    if (!s) {
        db.rollback();
        return s;
    }
    return db.commit();
}

std::vector<Workload> workloads() {
    auto nothing = [](Database&) {};
    return {
        {"first insert creates the root", nothing,
         [](Database& db) {
             return in_transaction(db, [&] { return insert_all(*db.content_tree(), 0, 1, 10); });
         }},
        {"root leaf splits", [](Database& db) { (void)insert_all(*db.content_tree(), 0, 7, 552); },
         [](Database& db) {
             return in_transaction(db, [&] { return insert_all(*db.content_tree(), 7, 8, 552); });
         }},
        {"leaf splits under an internal root",
         [](Database& db) { (void)insert_all(*db.content_tree(), 0, 40, 552); },
         [](Database& db) {
             return in_transaction(db, [&] {
                 return db.content_tree()->insert(span(key_n(5) + "x"), span(value_for(1, 552)));
             });
         }},
        {"three-way split",
         [](Database& db) {
             (void)db.style_tree()->insert(span("a"), span(std::string(1495, 'a')));
             (void)db.style_tree()->insert(span("c"), span(std::string(1495, 'c')));
         },
         [](Database& db) {
             return in_transaction(
                 db, [&] { return db.style_tree()->insert(span("b"), span(std::string(2995, 'b'))); });
         }},
        {"removal empties a leaf and a whole tree",
         [](Database& db) {
             (void)insert_all(*db.content_tree(), 0, 20, 552);
             (void)insert_all(*db.event_tree(), 0, 10, 552);
         },
         [](Database& db) {
             return in_transaction(db, [&] {
                 for (int i = 0; i < 10; ++i) {
                     if (Status s = db.event_tree()->remove(span(key_n(i))); !s) return s;
                 }
                 for (int i = 0; i < 7; ++i) {
                     if (Status s = db.content_tree()->remove(span(key_n(i))); !s) return s;
                 }
                 return Status();
             });
         }},
        {"update grows and splits", [](Database& db) { (void)insert_all(*db.content_tree(), 0, 6, 600); },
         [](Database& db) {
             return in_transaction(
                 db, [&] { return db.content_tree()->update(span(key_n(2)), span(std::string(3000, 'u'))); });
         }},
        {"freed pages are taken again",
         [](Database& db) {
             (void)insert_all(*db.content_tree(), 0, 30, 552);
             for (int i = 7; i < 21; ++i) (void)db.content_tree()->remove(span(key_n(i)));
         },
         [](Database& db) {
             return in_transaction(db, [&] { return insert_all(*db.structure_tree(), 100, 120, 552); });
         }},
        {"more dirty pages than the cache holds, in one flush",
         [](Database& db) { (void)insert_all(*db.content_tree(), 0, 50, 552); },
         [](Database& db) {
             Status s = insert_all(*db.embedding_tree(), 0, 270, 3000);
             return s ? db.flush() : s;
         },
         false},
        {"more dirty pages than the cache holds, in one transaction",
         [](Database& db) { (void)insert_all(*db.content_tree(), 0, 50, 552); },
         [](Database& db) {
             return in_transaction(db, [&] { return insert_all(*db.embedding_tree(), 0, 270, 3000); });
         }},
    };
}

struct Prepared {
    SimDisk disk;  // after the setup, closed
    AllTrees before, after;
    uint64_t calls = 0;  // calls the change makes after the open
};

Prepared prepare(const Workload& w) {
    Prepared p;
    {
        auto db = Database::create(kDbPath, false, p.disk);
        EXPECT_TRUE(db);
        w.setup(**db);
        EXPECT_TRUE((*db)->flush());
        p.before = dump_all(**db);
    }
    SimDisk run = p.disk;
    auto db = Database::open(kDbPath, false, run);
    EXPECT_TRUE(db);
    const uint64_t start = run.calls();
    EXPECT_TRUE(w.change(**db));
    p.calls = run.calls() - start;
    p.after = dump_all(**db);
    EXPECT_NE(p.before, p.after);
    return p;
}

// What the reopens of one sweep met: every committed log a stop left must pass the open's
// whole-log rule (Wal::recover) and be applied, since only a sync the disk did not honour can
// leave a committed log that is not whole.
struct SweepCounts {
    uint64_t reopens = 0;
    uint64_t committed_logs = 0;

    void report(const char* sweep) const {
        std::printf("%s: %llu reopens, %llu of them after a committed log, every one applied\n", sweep,
                    static_cast<unsigned long long>(reopens), static_cast<unsigned long long>(committed_logs));
        ::testing::Test::RecordProperty("reopens", std::to_string(reopens));
        ::testing::Test::RecordProperty("committed_logs", std::to_string(committed_logs));
    }
};

// Reopens after a stop or failure and checks the outcome; `must_be_new` when the change reported
// success.
void expect_old_or_new(SimDisk& disk, const Prepared& p, bool must_be_new, const std::string& where,
                       SweepCounts& counts) {
    ++counts.reopens;
    if (Wal::find_committed_wal(kDbPath, disk).value()) ++counts.committed_logs;
    auto db = Database::open(kDbPath, false, disk);
    ASSERT_TRUE(db) << where << ": " << db.error().message;
    EXPECT_FALSE(disk.contents(kDbPath + ".wal") && Wal::find_committed_wal(kDbPath, disk).value()) << where;
    const AllTrees now = dump_all(**db);
    if (must_be_new) {
        EXPECT_EQ(now, p.after) << where << ": a reported commit was lost";
    } else {
        EXPECT_TRUE(now == p.before || now == p.after) << where << ": a mix of old and new";
    }
    EXPECT_EQ(check_database(**db), std::vector<std::string>{}) << where;
    // And the database goes on working.
    ASSERT_TRUE((*db)->content_tree()->insert(span("zz-after"), span("1"))) << where;
    ASSERT_TRUE((*db)->commit()) << where;
}

TEST(CrashSafety, EveryStopOfEveryChangeReopensToTheOldOrTheNewState) {
    const SimDisk::Crash modes[] = {SimDisk::Crash::DropUnsynced, SimDisk::Crash::KeepAll,
                                    SimDisk::Crash::Random};
    // TIVRA_FULL_SWEEP set: every stop of every change, and ten random crashes at each instead of
    // one (minutes under the sanitizers; for a change to the commit protocol or the log's judge).
    const bool full = std::getenv("TIVRA_FULL_SWEEP") != nullptr;
    const size_t crashes = full ? 12 : 3;
    SweepCounts counts;
    for (const Workload& w : workloads()) {
        SCOPED_TRACE(w.name);
        const Prepared p = prepare(w);
        // Long changes are sampled; every call of the commit protocol is still covered at the end.
        const uint64_t step = p.calls > 200 && !full ? 23 : 1;
        for (uint64_t k = 0; k <= p.calls; k += (k + 30 < p.calls ? step : 1)) {
            for (size_t m = 0; m < crashes; ++m) {
                SimDisk disk = p.disk;
                bool reported = false;
                {
                    auto db = Database::open(kDbPath, false, disk);
                    ASSERT_TRUE(db);
                    disk.stop_at(disk.calls() + k);
                    reported = static_cast<bool>(w.change(**db));
                }
                disk.crash(modes[std::min<size_t>(m, 2)], static_cast<uint32_t>(k * crashes + m));
                expect_old_or_new(disk, p, reported,
                                  "stop " + std::to_string(k) + " mode " + std::to_string(m), counts);
                if (HasFatalFailure()) return;
            }
        }
    }
    counts.report("stops");
}

TEST(CrashSafety, FailedCallsLeaveAUsableDatabaseHoldingTheOldOrTheNewState) {
    const SimDisk::Fault faults[] = {SimDisk::Fault::Eio, SimDisk::Fault::Enospc, SimDisk::Fault::ShortWrite};
    SweepCounts counts;
    for (const Workload& w : workloads()) {
        if (!w.transactional) continue;
        SCOPED_TRACE(w.name);
        const Prepared p = prepare(w);
        const uint64_t step = p.calls > 200 ? 23 : 1;
        for (uint64_t k = 0; k < p.calls; k += (k + 30 < p.calls ? step : 1)) {
            for (SimDisk::Fault fault : faults) {
                SimDisk disk = p.disk;
                {
                    auto db = Database::open(kDbPath, false, disk);
                    ASSERT_TRUE(db);
                    disk.fail_call(disk.calls() + k, fault);
                    Status s = w.change(**db);
                    if (!s) {
                        EXPECT_TRUE(s.error().is(ErrorCode::IoError) || s.error().is(ErrorCode::Corrupted))
                            << s.error().message;
                        (*db)->rollback();
                    }
                    // Whatever failed, the database still flushes, and that flush is final.
                    ASSERT_TRUE((*db)->flush()) << "fault at " << k;
                }
                disk.crash(SimDisk::Crash::DropUnsynced);
                expect_old_or_new(disk, p, false, "fault at " + std::to_string(k), counts);
                if (HasFatalFailure()) return;
            }
        }
    }
    counts.report("failed calls");
}

// A tree operation that fails part-way (a read or a file size query failing in the middle of a
// split) leaves the tree exactly as it was. The open has read the internal pages already, so the
// insert reads the leaf it splits, asks the file's size for the new page's id, then reads the
// next leaf to link it: the last two fail after the split has rewritten pages in the cache.
TEST(CrashSafety, AFailedOperationChangesNothing) {
    SimDisk base;
    auto big_key = [](int i) { return key_n(i, 5) + std::string(995, 'k'); };
    {
        auto db = Database::create(kDbPath, false, base);
        ASSERT_TRUE(db);
        for (int i = 0; i < 40; i += 2)
            ASSERT_TRUE((*db)->content_tree()->insert(span(big_key(i)), span(std::string(1000, 'v'))));
        // Fills the leaf of key 18, so that the insert below splits it.
        ASSERT_TRUE((*db)->content_tree()->insert(span(big_key(19)), span(std::string(1000, 'v'))));
        ASSERT_TRUE((*db)->flush());
    }
    const std::string key = key_n(18, 5) + std::string(995, 'm');  // between keys 18 and 19
    TreeContents before;
    {
        SimDisk disk = base;
        before = dump_tree(*(*Database::open(kDbPath, false, disk))->content_tree());
    }
    TreeContents after = before;
    after[key] = std::string(1000, 'n');
    int failures = 0;
    for (uint64_t k = 0; k < 40; ++k) {
        SimDisk disk = base;
        auto db = Database::open(kDbPath, false, disk);  // a cold cache: the insert reads its pages
        ASSERT_TRUE(db);
        BTree& t = *(*db)->content_tree();
        disk.fail_call(disk.calls() + k, k % 2 ? SimDisk::Fault::Eio : SimDisk::Fault::Enospc);
        if (t.insert(span(key), span(std::string(1000, 'n')))) continue;
        ++failures;
        EXPECT_EQ(dump_tree(t), before) << k;
        EXPECT_EQ(check_database(**db, false), std::vector<std::string>{}) << k;
        ASSERT_TRUE(t.insert(span(key), span(std::string(1000, 'n')))) << k;
        EXPECT_EQ(dump_tree(t), after) << k;
        EXPECT_EQ(check_database(**db, false), std::vector<std::string>{}) << k;
    }
    EXPECT_GE(failures, 3);
}

}  // namespace
}  // namespace tivra::test
