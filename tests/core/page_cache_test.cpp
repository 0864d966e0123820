#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "core/page_cache.h"
#include "core/wal.h"
#include "tests/support/sim_disk.h"

namespace tivra::test {
namespace {

const std::string kPath = "/data/cache.vrld";
const std::string kLog = "/data/cache.vrld.wal";

std::array<uint8_t, kPageSize> stamped_page(uint64_t id, uint8_t fill) {
    Page page;
    page.header.page_id = id;
    page.header.type = kPageTypeLeaf;
    page.body.fill(fill);
    std::array<uint8_t, kPageSize> image{};
    page.serialize(image.data());
    stamp_crc(image.data());
    return image;
}

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(file.open(kPath, true));
        ASSERT_TRUE(file.allocate_page());
        cache = std::make_unique<PageCache>(&file, 256);
        ASSERT_TRUE(cache->enable_wal(kPath));
    }
    void add_pages(uint64_t n) {
        for (uint64_t id = 1; id <= n; ++id) {
            auto image = stamped_page(id, static_cast<uint8_t>(id));
            ASSERT_TRUE(file.write_page(id, ByteSpan(image)));
        }
    }
    std::vector<uint8_t> file_page(uint64_t id) {
        auto all = *disk.contents(kPath);
        return std::vector<uint8_t>(all.begin() + id * kPageSize, all.begin() + (id + 1) * kPageSize);
    }
    // Trace lines since call `from` that start with `prefix`.
    size_t traced(uint64_t from, const std::string& prefix) {
        const auto& t = disk.trace();
        return std::count_if(t.begin() + from, t.end(),
                             [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    }
    void dirty_three() {
        for (uint64_t id : {1, 2, 3}) (*cache->get_page_mut(id))->body[0] = 0xD0;
    }
    // A flush through the log ends it with a header image, as the database's flushes do.
    Status flush() { return cache->flush(header.data()); }
    Status commit() { return cache->commit(header.data()); }
    static std::array<uint8_t, kPageSize> header_image() {
        std::array<uint8_t, kPageSize> image{};
        std::memcpy(image.data(), "VRLD", 4);
        store_u32(image.data() + 8, kPageSize);
        stamp_header_page(image.data());
        return image;
    }

    const std::array<uint8_t, kPageSize> header = header_image();

    SimDisk disk;
    File file{disk};
    std::unique_ptr<PageCache> cache;
};

TEST_F(CacheTest, EvictsTheLeastRecentlyUsedCleanPageAndSparesPagesHitSince) {
    add_pages(300);
    for (uint64_t id = 1; id <= 256; ++id) ASSERT_TRUE(cache->get_page(id));
    uint64_t before = disk.calls();
    ASSERT_TRUE(cache->get_page(1));  // a hit: no read
    EXPECT_EQ(traced(before, "read"), 0u);
    // Loading a 257th page evicts the oldest page that was not hit since: page 2, not page 1.
    ASSERT_TRUE(cache->get_page(257));
    EXPECT_EQ(cache->cached_count(), 256u);
    before = disk.calls();
    ASSERT_TRUE(cache->get_page(1));
    ASSERT_TRUE(cache->get_page(3));
    EXPECT_EQ(traced(before, "read"), 0u);
    ASSERT_TRUE(cache->get_page(2));
    EXPECT_EQ(traced(before, "read"), 1u);
}

TEST_F(CacheTest, DirtyPagesAreNeverWrittenToMakeRoom) {
    add_pages(300);
    for (uint64_t id = 1; id <= 256; ++id) ASSERT_TRUE(cache->get_page_mut(id));
    const uint64_t before = disk.calls();
    ASSERT_TRUE(cache->get_page(257));
    EXPECT_EQ(traced(before, "write"), 0u);
    EXPECT_EQ(cache->cached_count(), 257u);
    EXPECT_EQ(cache->dirty_count(), 256u);
    // Once flushed, the pages are clean and the cache shrinks back to its capacity.
    ASSERT_TRUE(flush());
    EXPECT_EQ(cache->cached_count(), 256u);
}

TEST_F(CacheTest, RefusesTheHeaderPageAndIdsPastTheFile) {
    add_pages(3);
    for (uint64_t id : {0ull, 4ull, 1ull << 40}) {
        auto p = cache->get_page(id);
        EXPECT_EQ(p.error().code, ErrorCode::Corrupted) << id;
        EXPECT_EQ(p.error().message, kPath + ": Corrupted tree page");
    }
}

TEST_F(CacheTest, FlushWithNothingDirtyTouchesNoFile) {
    add_pages(3);
    ASSERT_TRUE(cache->get_page(1));
    const uint64_t before = disk.calls();
    ASSERT_TRUE(cache->flush());
    EXPECT_EQ(disk.calls(), before);
}

TEST_F(CacheTest, FlushCommitsTheLogBeforeWritingInPlace) {
    add_pages(3);
    dirty_three();
    const uint64_t start = disk.calls();
    ASSERT_TRUE(flush());
    const std::vector<std::string> steps(disk.trace().begin() + start, disk.trace().end());
    const std::vector<std::string> expected = {
        "same cache.vrld",  // the file's name still leads to it: its log goes beside it
        "remove cache.vrld.wal",     "open cache.vrld.wal",    "syncdir /data",
        "truncate cache.vrld.wal 0", "write cache.vrld.wal 0", "write cache.vrld.wal 9",
        "sync cache.vrld.wal",       "write cache.vrld.wal 8", "sync cache.vrld.wal",
        "same cache.vrld",  // and still did when the log was committed
        "write cache.vrld 4096",     "write cache.vrld 8192",  "write cache.vrld 12288",
        "write cache.vrld 0",        "sync cache.vrld",        "close cache.vrld.wal",
        "remove cache.vrld.wal"};
    EXPECT_EQ(steps, expected);
    EXPECT_FALSE(disk.contents(kLog));
    for (uint64_t id : {1, 2, 3}) {
        auto image = file_page(id);
        EXPECT_TRUE(verify_crc(image.data()));
        EXPECT_EQ(image[16], 0xD0);
    }
    EXPECT_EQ(cache->dirty_count(), 0u);
}

TEST_F(CacheTest, TheLogHoldsEveryDirtyPageOnceCommitted) {
    add_pages(3);
    dirty_three();
    // The tenth call of the flush is the first in-place write: stop there.
    disk.stop_at(disk.calls() + 10);
    EXPECT_FALSE(flush());
    auto log = disk.contents(kLog);
    ASSERT_TRUE(log);
    ASSERT_EQ(log->size(), 9u + 4u * 4104u);
    EXPECT_EQ(std::string(log->begin(), log->begin() + 4), "WLOG");
    EXPECT_EQ(load_u32(log->data() + 4), 4u);
    EXPECT_EQ((*log)[8], 1);
    for (uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(load_u64(log->data() + 9 + 4104 * i), i + 1);
        EXPECT_TRUE(verify_crc(log->data() + 17 + 4104 * i));
    }
    // The header image last.
    EXPECT_EQ(load_u64(log->data() + 9 + 4104 * 3), 0u);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), log->begin() + 17 + 4104 * 3));
}

// Replay refuses a log that does not end with the header image, so a flush through the log
// without one is refused before anything is written.
TEST_F(CacheTest, AFlushThroughTheLogNeedsTheHeaderImage) {
    add_pages(3);
    dirty_three();
    const auto before = *disk.contents(kPath);
    const uint64_t start = disk.calls();
    Status s = cache->flush();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "WAL needs the header image");
    EXPECT_EQ(disk.calls(), start);
    EXPECT_EQ(*disk.contents(kPath), before);
    EXPECT_EQ(cache->dirty_count(), 3u);
    ASSERT_TRUE(flush());
}

TEST_F(CacheTest, ALogThatCannotBeMadeDurableStopsTheFlushBeforeTheFile) {
    add_pages(3);
    struct Case {
        int call;  // index within the flush
        SimDisk::Fault fault;
        std::string message;
    };
    const Case cases[] = {
        {2, SimDisk::Fault::Eio, "Failed to create WAL file"},
        {3, SimDisk::Fault::Eio, "Failed to create WAL file"},
        {4, SimDisk::Fault::Eio, "WAL header write failed"},
        {5, SimDisk::Fault::Enospc, "WAL header write failed"},
        {6, SimDisk::Fault::Enospc, "WAL entry data write failed"},
        {7, SimDisk::Fault::Eio, "FlushFileBuffers failed"},
        {8, SimDisk::Fault::Eio, "WAL header write failed"},
        {9, SimDisk::Fault::Eio, "FlushFileBuffers failed"},
    };
    // The words are the system's own; the log and the reason follow them.
    auto reason = [](SimDisk::Fault fault) {
        return fault == SimDisk::Fault::Enospc ? "No space left on device" : "Input/output error";
    };
    for (const Case& c : cases) {
        dirty_three();
        const uint64_t start = disk.calls();
        disk.fail_call(start + c.call, c.fault);
        Status s = flush();
        EXPECT_EQ(s.error().message, c.message + ": " + kLog + ": " + reason(c.fault)) << c.call;
        EXPECT_EQ(traced(start, "write cache.vrld "), 0u) << c.call;
        EXPECT_EQ(cache->dirty_count(), 3u);
        EXPECT_FALSE(disk.contents(kLog)) << c.call;
        ASSERT_TRUE(flush());  // a retry goes through
    }
}

TEST_F(CacheTest, AFailedInPlaceWriteKeepsTheCommittedLogForTheNextFlush) {
    add_pages(3);
    dirty_three();
    disk.fail_call(disk.calls() + 12, SimDisk::Fault::Eio);  // the second page write
    Status s = flush();
    EXPECT_EQ(s.error().message, "WriteFile failed: " + kPath + ": Input/output error");
    EXPECT_EQ(file_page(1)[16], 0xD0);
    EXPECT_EQ(file_page(2)[16], 2);
    EXPECT_EQ(cache->dirty_count(), 3u);
    EXPECT_TRUE(cache->has_pending_log());
    EXPECT_TRUE(Wal::find_committed_wal(kPath, disk).value());
    // The next flush first applies the kept log, then logs and writes anew.
    const uint64_t start = disk.calls();
    ASSERT_TRUE(flush());
    EXPECT_EQ(disk.trace()[start + 1], "read cache.vrld.wal 0");  // replaying the kept log
    EXPECT_FALSE(disk.contents(kLog));
    EXPECT_EQ(file_page(2)[16], 0xD0);
    EXPECT_FALSE(cache->has_pending_log());
}

TEST_F(CacheTest, AFailedFileSyncKeepsTheLogAndThePagesDirty) {
    add_pages(3);
    dirty_three();
    disk.fail_call(disk.calls() + 15, SimDisk::Fault::Eio);  // after three pages and the header
    EXPECT_EQ(flush().error().message, "FlushFileBuffers failed: " + kPath + ": Input/output error");
    EXPECT_EQ(cache->dirty_count(), 3u);
    EXPECT_TRUE(Wal::find_committed_wal(kPath, disk).value());
}

TEST_F(CacheTest, RollbackRestoresContentAndTheDirtyStateOfBegin) {
    add_pages(3);
    (*cache->get_page_mut(1))->body[0] = 0x11;  // dirty before the transaction
    cache->begin();
    (*cache->get_page_mut(1))->body[0] = 0x22;
    (*cache->get_page_mut(2))->body[0] = 0x33;
    cache->free_page(3);
    cache->rollback();
    EXPECT_EQ((*cache->get_page(1))->body[0], 0x11);
    EXPECT_EQ((*cache->get_page(2))->body[0], 2);
    EXPECT_EQ((*cache->get_page(3))->body[0], 3);
    // Only the page changed before the transaction is still to be written.
    EXPECT_EQ(cache->dirty_count(), 1u);
    EXPECT_FALSE(cache->in_transaction());
}

TEST_F(CacheTest, FreedIdsAreReusedAsZeroPagesOfTheNewType) {
    add_pages(3);
    cache->free_page(2);
    EXPECT_EQ(cache->free_pages(), std::vector<uint64_t>{2});
    const uint64_t id = *cache->allocate_page(kPageTypeInternal);
    EXPECT_EQ(id, 2u);
    const Page* p = *cache->get_page(2);
    EXPECT_EQ(p->header.type, kPageTypeInternal);
    EXPECT_EQ(p->header.page_id, 2u);
    EXPECT_TRUE(std::all_of(p->body.begin(), p->body.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(cache->free_pages().empty());
}

TEST_F(CacheTest, RollbackRestoresExactlyTheFreeIdsAndPagesOfBegin) {
    add_pages(4);
    cache->free_page(4);  // free before the transaction
    cache->begin();
    cache->free_page(2);                               // live at begin, freed ...
    const uint64_t reused = *cache->allocate_page(2);  // ... and taken again (or 4)
    const uint64_t second = *cache->allocate_page(2);  // the other one
    const uint64_t grown = *cache->allocate_page(2);   // the file grows
    EXPECT_EQ(std::set<uint64_t>({reused, second}), std::set<uint64_t>({2, 4}));
    EXPECT_EQ(grown, 5u);
    (*cache->get_page_mut(2))->body[0] = 0x77;
    cache->rollback();
    // Page 2 is live again with its old content; 4 is free; the grown page is given back to
    // the end, so that nothing is left to write and the file does not grow.
    EXPECT_EQ(cache->free_pages(), (std::vector<uint64_t>{4}));
    const Page* p = *cache->get_page(2);
    EXPECT_EQ(p->body[0], 2);
    EXPECT_EQ(p->header.type, kPageTypeLeaf);
    EXPECT_EQ(cache->dirty_count(), 0u);
    EXPECT_EQ(*cache->page_count(), 5u);
    EXPECT_EQ(*cache->allocate_page(2), 4u);
    EXPECT_EQ(*cache->allocate_page(2), 5u);
}

TEST_F(CacheTest, CommitFailingBeforeTheLogIsCommittedLeavesTheTransactionOpen) {
    add_pages(3);
    cache->begin();
    (*cache->get_page_mut(1))->body[0] = 0x44;
    disk.fail_call(disk.calls() + 7, SimDisk::Fault::Eio);  // the log's first sync
    EXPECT_FALSE(commit());
    EXPECT_TRUE(cache->in_transaction());
    cache->rollback();
    EXPECT_EQ((*cache->get_page(1))->body[0], 1);

    cache->begin();
    (*cache->get_page_mut(1))->body[0] = 0x55;
    disk.fail_call(disk.calls() + 11, SimDisk::Fault::Eio);  // the first in-place write
    // The log is committed: the transaction is durable and the commit reports it.
    EXPECT_TRUE(commit());
    EXPECT_FALSE(cache->in_transaction());
    EXPECT_TRUE(Wal::find_committed_wal(kPath, disk).value());
}

class MirrorTest : public CacheTest {
protected:
    const std::string kMirror = "/data/cache.vrld.mirror";
};

TEST_F(MirrorTest, WritesGrowTheMirrorWithZeroPages) {
    ASSERT_TRUE(cache->open_mirror(kMirror, true));
    auto three = std::vector<uint8_t>(3 * kPageSize, 0);
    disk.set_contents(kMirror, three);
    auto image = stamped_page(9, 9);
    ASSERT_TRUE(cache->write_page_mirrored(9, image.data()));
    auto mirror = *disk.contents(kMirror);
    ASSERT_EQ(mirror.size(), 10 * kPageSize);
    EXPECT_TRUE(std::all_of(mirror.begin() + 3 * kPageSize, mirror.begin() + 9 * kPageSize,
                            [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), mirror.begin() + 9 * kPageSize));
}

TEST_F(MirrorTest, ADamagedPageIsReadFromTheMirrorAndRepaired) {
    add_pages(8);
    ASSERT_TRUE(cache->open_mirror(kMirror, true));
    auto primary = *disk.contents(kPath);
    disk.set_contents(kMirror, primary);
    primary[7 * kPageSize + 100] ^= 0xFF;
    disk.set_contents(kPath, primary);
    const Page* p = *cache->get_page(7);
    EXPECT_EQ(p->body[0], 7);
    EXPECT_TRUE(verify_crc(file_page(7).data()));
    // Two identical, stamped files need no repair.
    EXPECT_EQ(*cache->repair_from_mirror(), 0u);
}

// A page whose checksum fails is never data: with no mirror, or a mirror whose copy is damaged
// too or missing, every read of it is Corrupted "Corrupted page", and nothing is written. Ids
// handed out by allocation are not read, so a damaged free page is reused as an empty one.
TEST_F(MirrorTest, WithoutAGoodCopyADamagedPageIsCorrupted) {
    add_pages(3);
    auto primary = *disk.contents(kPath);
    primary[2 * kPageSize + 100] ^= 0xFF;
    primary[3 * kPageSize + 4095] ^= 0x01;  // the stored checksum itself
    struct Case {
        const char* name;
        int mirror;  // 0 none, 1 damaged alike, 2 too short to hold the pages
    } cases[] = {{"no mirror", 0}, {"mirror damaged alike", 1}, {"mirror too short", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        disk.set_contents(kPath, primary);
        auto fresh = std::make_unique<PageCache>(&file, 256);
        if (c.mirror != 0) {
            ASSERT_TRUE(fresh->open_mirror(kMirror, true));
            disk.set_contents(kMirror, c.mirror == 1 ? primary
                                                     : std::vector<uint8_t>(primary.begin(),
                                                                            primary.begin() + 2 * kPageSize));
        }
        for (uint64_t id : {2, 3}) {
            auto read = fresh->get_page(id);
            ASSERT_FALSE(read) << id;
            EXPECT_EQ(read.error().code, ErrorCode::Corrupted);
            EXPECT_EQ(read.error().message, kPath + ": Corrupted page");
            auto written = fresh->get_page_mut(id);
            ASSERT_FALSE(written) << id;
            EXPECT_EQ(written.error().message, kPath + ": Corrupted page");
            std::array<uint8_t, kPageSize> out{};
            EXPECT_EQ(fresh->read_page_mirrored(id, out.data()).error().message, kPath + ": Corrupted page");
        }
        EXPECT_EQ((*fresh->get_page(1))->body[0], 1);
        EXPECT_EQ(*disk.contents(kPath), primary);
        // A damaged page on the free list is handed out without being read.
        fresh->set_free_pages({2});
        auto reused = fresh->allocate_page(kPageTypeLeaf);
        ASSERT_TRUE(reused);
        EXPECT_EQ(*reused, 2u);
        const Page* empty = *fresh->get_page(2);
        EXPECT_EQ(empty->header.count, 0);
        EXPECT_TRUE(std::all_of(empty->body.begin(), empty->body.end(), [](uint8_t b) { return b == 0; }));
    }
}

TEST_F(MirrorTest, RepairCopiesTheGoodSideEitherWay) {
    add_pages(4);
    ASSERT_TRUE(cache->open_mirror(kMirror, true));
    auto good = *disk.contents(kPath);
    auto bad_primary = good, bad_mirror = good;
    bad_primary[1 * kPageSize + 50] ^= 1;
    bad_mirror[3 * kPageSize + 50] ^= 1;
    disk.set_contents(kPath, bad_primary);
    disk.set_contents(kMirror, bad_mirror);
    EXPECT_EQ(*cache->repair_from_mirror(), 2u);
    EXPECT_EQ(*disk.contents(kPath), good);
    EXPECT_EQ(*disk.contents(kMirror), good);
}

TEST_F(MirrorTest, AFailingMirrorNeverFailsThePrimaryWrite) {
    ASSERT_TRUE(cache->open_mirror(kMirror, true));
    auto image = stamped_page(4, 4);
    for (int i = 1; i < 12; ++i) disk.fail_call(disk.calls() + i, SimDisk::Fault::Enospc);
    EXPECT_TRUE(cache->write_page_mirrored(4, image.data()));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), file_page(4).begin()));
    PageCache plain(&file, 4);
    EXPECT_EQ(plain.repair_from_mirror().error().message, "Mirror not enabled");
}

}  // namespace
}  // namespace tivra::test
