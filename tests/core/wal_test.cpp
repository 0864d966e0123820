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

// A header page as a log's last entry carries it: magic, page size, stamp.
std::vector<uint8_t> header_page() {
    std::vector<uint8_t> image(kPageSize, 0);
    std::memcpy(image.data(), "VRLD", 4);
    store_u32(image.data() + 8, kPageSize);
    stamp_header_page(image.data());
    return image;
}

// The entries followed by the header image, as every flush logs them.
std::vector<WalEntry> with_header(std::vector<WalEntry> entries) {
    entries.emplace_back(0, header_page());
    return entries;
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
    EXPECT_FALSE(Wal::find_committed_wal(kPath, disk).value());
    for (const Case& c : cases) {
        disk.set_contents(kLog, c.log);
        EXPECT_EQ(Wal::find_committed_wal(kPath, disk).value(), c.committed);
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

TEST_F(WalTest, ReplayingTwiceEqualsReplayingOnce) {
    const auto log = make_log(with_header({{3, stamped(3, 0xC3)}, {4, stamped(4, 0xC4)}}), 1);
    disk.set_contents(kLog, log);
    ASSERT_EQ(*Wal::recover(kPath, file), 3u);
    const auto once = *disk.contents(kPath);
    disk.set_contents(kLog, log);
    ASSERT_EQ(*Wal::recover(kPath, file), 3u);
    EXPECT_EQ(*disk.contents(kPath), once);
}

// A committed log is applied whole or not at all. One entry that does not vouch for itself, a
// length other than its header and count entries (a count raised or lowered, entries cut off or
// added), or a header image anywhere but in the last entry, and the replay fails with Corrupted
// "Corrupted log" before writing anything: file and log stay as they are. A header image vouches
// for itself by magic, page size and its stamp; one without a stamp (an earlier writer's) by the
// first two.
TEST_F(WalTest, ACommittedLogIsAppliedWholeOrNotAtAll) {
    auto older_header = std::vector<uint8_t>(kPageSize, 0);
    std::memcpy(older_header.data(), "VRLD", 4);
    store_u32(older_header.data() + 8, kPageSize);
    older_header[100] = 0x99;
    auto header = older_header;
    stamp_header_page(header.data());
    auto flipped = stamped(1, 0xB1);
    flipped[2000] ^= 0x10;
    auto no_page_size = older_header;
    no_page_size[9] = 0;
    auto stamp_fails = header;
    stamp_fails[101] = 1;
    const std::vector<WalEntry> good = {{1, stamped(1, 0xB1)}, {3, stamped(3, 0xC3)}, {0, header}};
    auto with = [&](size_t i, WalEntry entry) {
        auto entries = good;
        entries[i] = std::move(entry);
        return make_log(entries, 1);
    };
    auto count_above = make_log(good, 1);
    store_u32(count_above.data() + 4, 4);
    auto cut = make_log(good, 1);
    cut.resize(cut.size() - 1);
    auto count_below = make_log(good, 1);
    store_u32(count_below.data() + 4, 2);
    auto longer = make_log(good, 1);
    longer.push_back(0);
    auto cut_and_counted = make_log({good[0], good[1]}, 1);  // the header image cut off
    struct Case {
        const char* name;
        std::vector<uint8_t> log;
        bool whole;
    } cases[] = {
        {"whole, stamped header", make_log(good, 1), true},
        {"whole, header of an earlier writer", with(2, {0, older_header}), true},
        {"a page whose checksum fails", with(0, {1, flipped}), false},
        {"the image of another page", with(0, {2, stamped(3, 0xB3)}), false},
        {"a header image under a page's id", with(1, {3, header}), false},
        {"a page under the header's id", with(2, {0, stamped(0, 0xD0)}), false},
        {"a header image without the page size", with(2, {0, no_page_size}), false},
        {"a header image whose stamp fails", with(2, {0, stamp_fails}), false},
        {"a count above the entries", count_above, false},
        {"cut inside the last entry", cut, false},
        {"a count below the entries", count_below, false},
        {"one byte past the last entry", longer, false},
        {"no header image, count to match", cut_and_counted, false},
        {"the header image not last", make_log({good[0], good[2], good[1]}, 1), false},
        {"two header images", make_log({good[0], good[2], good[2]}, 1), false},
        {"no entry at all", make_log({}, 1), false},
    };
    const auto before = *disk.contents(kPath);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        disk.set_contents(kPath, before);
        disk.set_contents(kLog, c.log);
        auto replayed = Wal::recover(kPath, file);
        if (c.whole) {
            ASSERT_TRUE(replayed) << replayed.error().message;
            EXPECT_EQ(*replayed, 3u);
            EXPECT_EQ(page_fill(1), 0xB1);
            EXPECT_EQ(page_fill(3), 0xC3);
            EXPECT_EQ((*disk.contents(kPath))[100], 0x99);
            EXPECT_FALSE(disk.contents(kLog));
            continue;
        }
        ASSERT_FALSE(replayed) << *replayed;
        EXPECT_EQ(replayed.error().code, ErrorCode::Corrupted);
        EXPECT_EQ(replayed.error().message, kLog + ": Corrupted log");
        EXPECT_EQ(*disk.contents(kPath), before);
        EXPECT_EQ(*disk.contents(kLog), c.log);
    }
}

TEST_F(WalTest, AReplayThatCannotWriteOrSyncKeepsTheLogAndFailsTheOpen) {
    disk.set_contents(kLog, make_log(with_header({{1, stamped(1, 0xA1)}}), 1));
    disk.fail_call(disk.calls(), SimDisk::Fault::Eio);
    // A log that exists but cannot be opened is no absent log: the failure names it.
    EXPECT_EQ(Wal::recover(kPath, file).error().message, kLog + ": Input/output error");
    // open, read header, the log's size, read entries, the file's size, write page, write
    // header, close, sync: fail the log's size, the read, the write, then the sync.
    for (int call : {2, 3, 5, 8}) {
        disk.fail_call(disk.calls() + call, SimDisk::Fault::Eio);
        EXPECT_FALSE(Wal::recover(kPath, file)) << call;
        EXPECT_TRUE(Wal::find_committed_wal(kPath, disk).value());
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
        EXPECT_EQ(failed.error().message, "WriteFile failed: " + kPath + ": No space left on device");
        EXPECT_TRUE(Wal::find_committed_wal(kPath, disk).value());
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
        if (Wal::find_committed_wal(kPath, disk_copy).value()) {
            EXPECT_EQ(*disk_copy.contents(kLog), old_log) << seed;
        }
    }
}

}  // namespace
}  // namespace tivra::test
