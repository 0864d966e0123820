// The real file layer with real processes: a child process that dies at any file call of a
// commit leaves a database that reopens to the old or the new state; the lock dies with its
// holder and is never inherited by spawned programs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/database.h"
#include "core/wal.h"
#include "tests/core/storage_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/forwarding_file_system.h"

namespace tivra::test {
namespace {

// The POSIX file layer, with the process ending on the spot at call number `die_at`.
class DyingFileSystem final : public testing::ForwardingFileSystem {
public:
    explicit DyingFileSystem(uint64_t die_at) : die_at_(die_at) {}

private:
    void on_call() override {
        if (calls_++ == die_at_) std::_Exit(0);
    }
    uint64_t die_at_;
    uint64_t calls_ = 0;
};

constexpr int kReachedTheEnd = 3;

TEST(ProcessCrash, AProcessKilledAtAnyCallOfACommitLeavesTheOldOrTheNewState) {
    TempDir dir;
    const auto path = file_in(dir, "p.vrld");
    TreeContents before, after;
    {
        auto db = Database::create(path, false);
        ASSERT_TRUE(db);
        for (int i = 0; i < 7; ++i)
            ASSERT_TRUE((*db)->content_tree()->insert(span(key_n(i)), span(std::string(552, 'o'))));
        ASSERT_TRUE((*db)->flush());
        before = dump_tree(*(*db)->content_tree());
    }
    const auto base = read_all(path);
    auto change = [](Database& db) {
        db.begin();
        for (int i = 7; i < 12; ++i) {
            if (!db.content_tree()->insert(span(key_n(i)), span(std::string(552, 'n')))) return false;
        }
        (void)db.content_tree()->remove(span(key_n(0)));
        return static_cast<bool>(db.commit());
    };
    after = before;
    for (int i = 7; i < 12; ++i) after[key_n(i)] = std::string(552, 'n');
    after.erase(key_n(0));

    bool reached_end = false;
    int kills = 0, committed_logs = 0;
    for (uint64_t k = 0; k < 200 && !reached_end; ++k) {
        write_all(path, base);
        std::filesystem::remove(path.string() + ".wal");
        const int status = run_in_child([&] {
            DyingFileSystem fs(k);
            auto db = Database::open(path, false, fs);
            if (!db) return 1;
            if (!change(**db)) return 2;
            (*db).reset();
            return kReachedTheEnd;
        });
        ASSERT_TRUE(status == 0 || status == kReachedTheEnd) << "call " << k << " status " << status;
        reached_end = status == kReachedTheEnd;
        // The dead process's lock is gone; the log, if committed, is whole and replayed.
        if (status == 0) ++kills;
        if (Wal::find_committed_wal(path).value()) ++committed_logs;
        auto db = Database::open(path, false);
        ASSERT_TRUE(db) << "call " << k << ": " << db.error().message;
        const TreeContents now = dump_tree(*(*db)->content_tree());
        EXPECT_TRUE(now == before || now == after) << "call " << k;
        EXPECT_EQ(check_database(**db), std::vector<std::string>{}) << "call " << k;
        EXPECT_FALSE(Wal::find_committed_wal(path).value()) << "call " << k;
    }
    EXPECT_TRUE(reached_end);
    std::printf("%d processes killed, %d of them leaving a committed log, every one applied\n", kills,
                committed_logs);
}

TEST(ProcessCrash, TheLockIsHeldAcrossProcessesAndNotInheritedBySpawnedPrograms) {
    TempDir dir;
    const auto path = file_in(dir, "l.vrld");
    auto db = Database::create(path, false);
    ASSERT_TRUE(db);
    // Another process cannot open it while this one holds it.
    EXPECT_EQ(run_in_child([&] {
                  auto other = Database::open(path, false);
                  return other ? 0 : static_cast<int>(other.error().code_number());
              }),
              1);
    // A program started while the database is open does not keep it locked after it is closed.
    const int pid = spawn_program({"sleep", "30"});
    ASSERT_GT(pid, 0);
    (*db).reset();
    auto again = Database::open(path, false);
    EXPECT_TRUE(again) << again.error().message;
    stop_program(pid);
}

}  // namespace
}  // namespace tivra::test
