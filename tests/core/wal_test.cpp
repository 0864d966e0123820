#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/database.h"
#include "core/wal.h"
#include "tests/support/sim_disk.h"

namespace tivra::test {
namespace {

const std::string kPath = "/data/w.vrld";
const std::string kLog = "/data/w.vrld.wal";

std::vector<uint8_t> stamped(uint64_t id, uint8_t fill) {
    Page page;
    page.header.page_id = id;
    page.header.type = kPageTypeLeaf;
    page.body.fill(fill);
    std::vector<uint8_t> image(kPageSize);
    page.serialize(image.data());
    stamp_crc(image.data());
    return image;
}

std::vector<uint8_t> make_log(const std::vector<WalEntry>& entries, uint8_t committed) {
    std::vector<uint8_t> log = {'W', 'L', 'O', 'G', 0, 0, 0, 0, committed};
    store_u32(log.data() + 4, static_cast<uint32_t>(entries.size()));
    for (const auto& [id, image] : entries) {
        uint8_t idb[8];
        store_u64(idb, id);
        log.insert(log.end(), idb, idb + 8);
        log.insert(log.end(), image.begin(), image.end());
    }
    return log;
}

class WalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A database file of four pages, page n filled with n.
        std::vector<uint8_t> bytes(kPageSize, 0);
        for (uint64_t id = 1; id < 4; ++id) {
            auto image = stamped(id, static_cast<uint8_t>(id));
            bytes.insert(bytes.end(), image.begin(), image.end());
        }
        disk.set_contents(kPath, bytes);
        ASSERT_TRUE(file.open(kPath, false));
    }
    uint8_t page_fill(uint64_t id) { return (*disk.contents(kPath))[id * kPageSize + 16]; }

    SimDisk disk;
    File file{disk};
};

TEST_F(WalTest, OnlyACompleteCommittedHeaderCounts) {
    const auto good = make_log({}, 1);
    struct Case {
        std::vector<uint8_t> log;
        bool committed;
    };
    auto other_magic = good;
    other_magic[0] = 'X';
    const Case cases[] = {
        {good, true},
        {make_log({}, 0), false},
        {std::vector<uint8_t>(good.begin(), good.begin() + 8), false},
        {other_magic, false},
    };
    EXPECT_FALSE(Wal::has_committed_wal(kPath, disk));
    for (const Case& c : cases) {
        disk.set_contents(kLog, c.log);
        EXPECT_EQ(Wal::has_committed_wal(kPath, disk), c.committed);
    }
}

TEST_F(WalTest, AnUncommittedLogIsDeletedByRecoveryAndIgnoredByOpen) {
    disk.set_contents(kLog, make_log({{1, stamped(1, 0xAA)}}, 0));
    file.close();
    {
        auto db = Database::open(kPath, false, disk);
        ASSERT_FALSE(db);  // the planted file has no header; the log must still be untouched
        EXPECT_TRUE(disk.contents(kLog));
    }
    ASSERT_TRUE(file.open(kPath, false));
    EXPECT_EQ(*Wal::recover(kPath, file), 0u);
    EXPECT_FALSE(disk.contents(kLog));
    EXPECT_EQ(page_fill(1), 1);
}

TEST_F(WalTest, ReplayStopsAtAnIncompleteEntry) {
    auto log = make_log({{1, stamped(1, 0xA1)}, {2, stamped(2, 0xA2)}}, 1);
    log.erase(log.end() - 100, log.end());  // cut into the second page image
    disk.set_contents(kLog, log);
    EXPECT_EQ(*Wal::recover(kPath, file), 1u);
    EXPECT_EQ(page_fill(1), 0xA1);
    EXPECT_EQ(page_fill(2), 2);
    EXPECT_FALSE(disk.contents(kLog));
}

TEST_F(WalTest, ReplayingTwiceEqualsReplayingOnce) {
    const auto log = make_log({{3, stamped(3, 0xC3)}, {5, stamped(5, 0xC5)}}, 1);
    disk.set_contents(kLog, log);
    ASSERT_EQ(*Wal::recover(kPath, file), 2u);
    const auto once = *disk.contents(kPath);
    disk.set_contents(kLog, log);
    ASSERT_EQ(*Wal::recover(kPath, file), 2u);
    EXPECT_EQ(*disk.contents(kPath), once);
}

TEST_F(WalTest, EntriesThatDoNotVouchForThemselvesAreSkipped) {
    auto flipped = stamped(1, 0xB1);
    flipped[2000] ^= 0x10;
    auto header = std::vector<uint8_t>(kPageSize, 0);
    std::memcpy(header.data(), "VRLD", 4);
    store_u32(header.data() + 8, kPageSize);
    header[100] = 0x99;
    auto bad_header = header;
    bad_header[9] = 0;                                        // page size 0
    disk.set_contents(kLog, make_log({{1, flipped},           // checksum fails
                                      {2, stamped(3, 0xB3)},  // the image names page 3
                                      {3, stamped(3, 0xC3)},  // good
                                      {0, bad_header},        // not a header
                                      {0, header}},           // a header
                                     1));
    EXPECT_EQ(*Wal::recover(kPath, file), 2u);
    EXPECT_EQ(page_fill(1), 1);
    EXPECT_EQ(page_fill(2), 2);
    EXPECT_EQ(page_fill(3), 0xC3);
    EXPECT_EQ((*disk.contents(kPath))[100], 0x99);
}

TEST_F(WalTest, AReplayThatCannotWriteOrSyncKeepsTheLogAndFailsTheOpen) {
    disk.set_contents(kLog, make_log({{1, stamped(1, 0xA1)}}, 1));
    disk.fail_call(disk.calls(), SimDisk::Fault::Eio);
    EXPECT_EQ(Wal::recover(kPath, file).error().message, "Cannot open WAL for recovery");
    // open, read header, file size, read entries, write page, close, sync: fail the read, the
    // write, then the sync.
    for (int call : {3, 4, 6}) {
        disk.fail_call(disk.calls() + call, SimDisk::Fault::Eio);
        EXPECT_FALSE(Wal::recover(kPath, file)) << call;
        EXPECT_TRUE(Wal::has_committed_wal(kPath, disk));
    }
    file.close();
    // Through Database::open: the failure is returned and the log stays for the next open.
    auto header = std::vector<uint8_t>(kPageSize, 0);
    std::memcpy(header.data(), "VRLD", 4);
    store_u32(header.data() + 8, kPageSize);
    auto bytes = *disk.contents(kPath);
    std::copy(header.begin(), header.end(), bytes.begin());
    disk.set_contents(kPath, bytes);
    // Find the replayed write on a copy of the disk, then fail that call.
    SimDisk probe = disk;
    const uint64_t start = probe.calls();
    ASSERT_TRUE(Database::open(kPath, false, probe));
    const auto& trace = probe.trace();
    const auto write = std::find(trace.begin() + start, trace.end(), "write w.vrld 4096");
    ASSERT_NE(write, trace.end());
    disk.fail_call(static_cast<uint64_t>(write - trace.begin()), SimDisk::Fault::Enospc);
    {
        auto failed = Database::open(kPath, false, disk);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, "WriteFile failed");
        EXPECT_TRUE(Wal::has_committed_wal(kPath, disk));
    }
    auto db = Database::open(kPath, false, disk);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_FALSE(disk.contents(kLog));
    EXPECT_EQ(page_fill(1), 0xA1);
}

TEST_F(WalTest, ANewLogNeverMixesWithALogLeftAtThePath) {
    const auto old_log = make_log({{1, stamped(1, 0x0A)}, {2, stamped(2, 0x0B)}}, 1);
    for (uint32_t seed = 0; seed < 40; ++seed) {
        SimDisk disk_copy = disk;
        disk_copy.set_contents(kLog, old_log);
        Wal wal(disk_copy);
        ASSERT_TRUE(wal.create(kPath));
        // The new entries are written but the process stops before the log's first sync.
        disk_copy.stop_at(disk_copy.calls() + 3);
        EXPECT_FALSE(wal.write({{1, stamped(1, 0xEE)}, {2, stamped(2, 0xEE)}}));
        wal.release();
        disk_copy.crash(SimDisk::Crash::Random, seed);
        if (Wal::has_committed_wal(kPath, disk_copy)) {
            EXPECT_EQ(*disk_copy.contents(kLog), old_log) << seed;
        }
    }
}

}  // namespace
}  // namespace tivra::test
