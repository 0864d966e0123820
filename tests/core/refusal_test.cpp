// What refuses writes nothing, and what only reads leaves no trace: the mirror
// never brings back an older header, a session that writes nothing leaves the file byte for byte
// as it was (also after an incomplete page map and failed reads), every log an open would apply
// is judged whole before any is applied, a committed log is exactly its header and count entries
// long (so a lowered count is refused), a huge stated count is refused in the time the log's real
// contents take, and a cursor stepping round a leaf chain made circular fails instead of looping.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/wal.h"
#include "tests/core/storage_fixture.h"
#include "tests/support/files.h"
#include "tests/support/forwarding_file_system.h"

namespace tivra::test {
namespace {

const std::string kLogPath = kDbPath + ".wal";
const std::string kMirrorPath = kDbPath + ".mirror";

std::string record(int i, size_t len) {
    return std::string(len, static_cast<char>('a' + i % 26));
}

// The committed log of one flush of `change` over the closed database on `disk`, as a process
// stopped after the log's commit and before any write in place leaves it.
std::vector<uint8_t> committed_log_of(const SimDisk& disk, const std::function<void(Database&)>& change) {
    const auto before = *disk.contents(kDbPath);
    for (uint64_t k = 1; k < 200; ++k) {
        SimDisk run = disk;
        {
            auto db = Database::open(kDbPath, false, run);
            EXPECT_TRUE(db);
            if (!db) return {};
            change(**db);
            run.stop_at(run.calls() + k);
            (void)(*db)->flush();
        }
        run.crash(SimDisk::Crash::KeepAll);
        if (Wal::find_committed_wal(kDbPath, run).value() && *run.contents(kDbPath) == before)
            return *run.contents(kLogPath);
    }
    ADD_FAILURE() << "no stop left a committed log before the writes in place";
    return {};
}

// Page 0 passes the checksum test like any page, but header writes go to the
// file only, so the mirror's copy of page 0 is old. A header whose stamp bytes are zeroed (as an
// earlier build's rewrite leaves them) reads as unstamped, and the mirror's repair pass must not
// put its old page 0 in its place: tree 1's records would be gone without an error.
TEST(Refusals, TheMirrorNeverBringsBackAnOlderHeader) {
    SimDisk disk;
    {
        auto db = Database::create(kDbPath, true, disk);
        ASSERT_TRUE(db);
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE((*db)->content_tree()->insert(span(key_n(i, 6)), span(record(i, 100))));
        ASSERT_TRUE((*db)->flush());
    }
    {
        auto db = Database::open(kDbPath, true, disk);
        ASSERT_TRUE(db) << db.error().message;
        for (int i = 50; i < 400; ++i)
            ASSERT_TRUE((*db)->content_tree()->insert(span(key_n(i, 6)), span(record(i, 100))));
        for (int i = 0; i < 30; ++i)
            ASSERT_TRUE((*db)->style_tree()->insert(span(key_n(i, 6)), span(record(i, 60))));
        ASSERT_TRUE((*db)->flush());
    }
    // The mirror holds no page 0 of its own that a repair could use.
    auto bytes = *disk.contents(kDbPath);
    std::fill(bytes.begin() + 4088, bytes.begin() + 4096, 0);
    disk.set_contents(kDbPath, bytes);
    {
        auto db = Database::open(kDbPath, true, disk);
        ASSERT_TRUE(db) << db.error().message;
    }
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + kPageSize, disk.contents(kDbPath)->begin()));
    for (const bool mirror : {true, false}) {
        SCOPED_TRACE(mirror ? "with the mirror" : "without");
        auto db = Database::open(kDbPath, mirror, disk);
        ASSERT_TRUE(db) << db.error().message;
        EXPECT_EQ(*(*db)->content_tree()->count(), 400u);
        EXPECT_EQ(*(*db)->style_tree()->count(), 30u);
        EXPECT_EQ(check_database(**db), std::vector<std::string>{});
    }
}

// With one tree page damaged the open's page map is incomplete, so no free id
// is handed out; but a session that only reads (and whose reads fail) must not write the header
// back: the file keeps its free list, and its stamp (or the lack of one), byte for byte. A
// session that does write keeps the file's free ids in the header rather than dropping them.
TEST(Refusals, ASessionThatOnlyReadsLeavesTheFileAsItWas) {
    SimDisk base;
    uint32_t free_count = 0;
    {
        auto db = Database::create(kDbPath, false, base);
        ASSERT_TRUE(db);
        BTree& tree = *(*db)->content_tree();
        // Two records a leaf: 300 leaves under two levels of internal pages; then 55 leaves
        // emptied by removal, whose pages become free.
        for (int i = 0; i < 600; ++i) ASSERT_TRUE(tree.insert(span(key_n(i)), span(record(i, 1900))));
        for (int i = 0; i < 110; ++i) ASSERT_TRUE(tree.insert(span("z" + key_n(i)), span(record(i, 1900))));
        for (int i = 0; i < 110; ++i) ASSERT_TRUE(tree.remove(span("z" + key_n(i))));
        ASSERT_TRUE((*db)->flush());
        free_count = load_u32(base.contents(kDbPath)->data() + 84);
    }
    ASSERT_GE(free_count, 55u);
    const auto good = *base.contents(kDbPath);
    ContentPath path;
    ASSERT_NO_FATAL_FAILURE(find_three_level_path(good, false, path));
    const uint64_t root = path.root, internal = path.internal, leaf = path.leaf;

    struct Case {
        const char* name;
        uint64_t damaged;
        bool stamped;  // the header carries its stamp, else as an earlier writer left it
    } cases[] = {
        {"the root", root, true},
        {"an internal page", internal, true},
        {"a leaf", leaf, true},
        {"the root, older header", root, false},
        {"an internal page, older header", internal, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = good;
        if (!c.stamped) unstamp_header(bytes);
        bytes[c.damaged * kPageSize + 2000] ^= 0x20;
        SimDisk disk = base;
        disk.set_contents(kDbPath, bytes);
        {
            auto db = Database::open(kDbPath, false, disk);
            ASSERT_TRUE(db) << db.error().message;
            BTree& tree = *(*db)->content_tree();
            auto count = tree.count();
            ASSERT_FALSE(count);
            EXPECT_EQ(count.error().message, kDbPath + ": Corrupted page");
            EXPECT_FALSE(tree.range(span(key_n(0)), span(key_n(599))));
            (void)tree.get(span(key_n(1)));
            (void)tree.stats();
            EXPECT_EQ(*(*db)->style_tree()->count(), 0u);
            ASSERT_TRUE((*db)->flush());
        }
        EXPECT_EQ(*disk.contents(kDbPath), bytes);
        EXPECT_FALSE(disk.contents(kLogPath));

        // A session that writes: the free ids the file lists stay listed (none was handed out).
        if (c.damaged == leaf) continue;  // the page map is complete: the ids are reused
        {
            auto db = Database::open(kDbPath, false, disk);
            ASSERT_TRUE(db);
            EXPECT_EQ((*db)->page_cache()->free_pages(), std::vector<uint64_t>{});
            ASSERT_TRUE((*db)->style_tree()->insert(span("s"), span("t")));
            ASSERT_TRUE((*db)->flush());
        }
        const auto after = *disk.contents(kDbPath);
        EXPECT_EQ(load_u32(after.data() + 84), free_count);
        EXPECT_TRUE(std::equal(bytes.begin() + 88, bytes.begin() + 88 + 8 * free_count, after.begin() + 88));
        EXPECT_EQ(after.size(), bytes.size() + kPageSize);  // the new leaf went past the end
    }
}

// A database of 300 records in some forty leaves with, beside it, the committed log of a flush
// that removes every fifth of them and adds 60 (the process stopped after the log's commit): 300
// records again, and a log of some sixty entries.
struct FileAndLog {
    SimDisk disk;
    std::vector<uint8_t> before;
    std::vector<uint8_t> log;
};

FileAndLog file_and_log() {
    FileAndLog out;
    {
        auto db = Database::create(kDbPath, false, out.disk);
        EXPECT_TRUE(db);
        for (int i = 0; i < 300; ++i)
            EXPECT_TRUE((*db)->content_tree()->insert(span(key_n(i, 7)), span(record(i, 400 + i % 100))));
        EXPECT_TRUE((*db)->flush());
    }
    out.before = *out.disk.contents(kDbPath);
    out.log = committed_log_of(out.disk, [](Database& db) {
        for (int i = 0; i < 300; i += 5) EXPECT_TRUE(db.content_tree()->remove(span(key_n(i, 7))));
        for (int i = 0; i < 60; ++i)
            EXPECT_TRUE(db.content_tree()->insert(span("n" + key_n(i, 6)), span("new")));
    });
    return out;
}

// Opens the database with `log` beside `file` and expects the open refused for the log, naming
// it, with file and log as they were. Returns the disk for further steps.
SimDisk expect_log_refused(const FileAndLog& base, const std::vector<uint8_t>& file,
                           const std::vector<uint8_t>& log) {
    SimDisk disk = base.disk;
    disk.set_contents(kDbPath, file);
    disk.set_contents(kLogPath, log);
    auto db = Database::open(kDbPath, false, disk);
    EXPECT_FALSE(db);
    if (db) return disk;
    EXPECT_EQ(db.error().code, ErrorCode::Corrupted);
    EXPECT_EQ(db.error().message, kLogPath + ": Corrupted log");
    EXPECT_EQ(*disk.contents(kDbPath), file);
    EXPECT_EQ(*disk.contents(kLogPath), log);
    return disk;
}

// The log as the flush wrote it is applied whole and removed: the refused logs beside it differ
// from it only in what they broke.
void expect_written_log_applies(const FileAndLog& base) {
    SimDisk disk = base.disk;
    disk.set_contents(kLogPath, base.log);
    auto db = Database::open(kDbPath, false, disk);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(*(*db)->content_tree()->count(), 300u);
    EXPECT_FALSE(disk.contents(kLogPath));
}

// Logs no flush writes, each with every entry vouching for itself and the right length: an id
// twice, two entries swapped, a page past the end moved so that it leaves a gap (inside the
// replay bound), a page at the bound, a commit byte never written, and a sound log beside a file
// that lost its tail. Applied, each would leave the file neither in its old state nor in the new
// one. Each is refused before anything is applied, naming the log, and file and log stay as they
// were; moved aside, the file opens as it holds.
TEST(Refusals, CraftedLogsAreRefusedAndKept) {
    const FileAndLog base = file_and_log();
    ASSERT_FALSE(base.log.empty());
    const uint32_t count = load_u32(base.log.data() + 4);
    const uint64_t pages = base.before.size() / kPageSize;
    ASSERT_GE(count, 4u);
    auto entry = [](std::vector<uint8_t>& log, uint32_t i) {
        return log.data() + kWalHeaderSize + size_t(i) * kWalEntrySize;
    };
    // Gives entry `i` the page id `id`, its image stamped for it.
    auto set_id = [&](std::vector<uint8_t>& log, uint32_t i, uint64_t id) {
        uint8_t* at = entry(log, i);
        store_u64(at, id);
        store_u64(at + 8, id);
        stamp_crc(at + 8);
    };
    auto id_of = [&](std::vector<uint8_t>& log, uint32_t i) { return load_u64(entry(log, i)); };
    const uint32_t last_page = count - 2;  // the entry before the header image
    std::vector<uint8_t> copy = base.log;
    const uint64_t highest = id_of(copy, last_page);

    struct Case {
        std::string name;
        std::vector<uint8_t> log;
        std::vector<uint8_t> file;
    };
    std::vector<Case> cases;
    {
        auto log = base.log;
        std::copy(entry(log, 0), entry(log, 1), entry(log, 1));
        cases.push_back({"the first entry twice", log, base.before});
    }
    {
        auto log = base.log;
        std::vector<uint8_t> first(entry(log, 0), entry(log, 1));
        std::copy(entry(log, 1), entry(log, 2), entry(log, 0));
        std::copy(first.begin(), first.end(), entry(log, 1));
        cases.push_back({"the first two entries swapped", log, base.before});
    }
    {
        // The highest page moved one further: the id it leaves is a gap past the end.
        auto log = base.log;
        const uint64_t moved = std::max(pages, highest + 1) + 1;
        ASSERT_LT(moved, pages + count);
        set_id(log, last_page, moved);
        cases.push_back({"a page moved past a gap, inside the bound", log, base.before});
    }
    {
        auto log = base.log;
        set_id(log, last_page, pages + count);
        cases.push_back({"a page at the replay bound", log, base.before});
    }
    {
        auto log = base.log;
        log[8] = 2;
        cases.push_back({"commit byte 2", log, base.before});
    }
    {
        // A crash after the commit, then a file that lost its tail.
        const std::vector<uint8_t> cut(base.before.begin(), base.before.begin() + 3 * kPageSize);
        ASSERT_GT(highest, 3u);
        cases.push_back({"a file cut to three pages beside a sound log", base.log, cut});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDisk disk = expect_log_refused(base, c.file, c.log);
        // Moved aside, the file opens as it holds (the file cut short is damaged without it too).
        if (c.file != base.before) continue;
        disk.remove(kLogPath);
        auto aside = Database::open(kDbPath, false, disk);
        ASSERT_TRUE(aside) << aside.error().message;
        EXPECT_EQ(*(*aside)->content_tree()->count(), 300u);
    }
    expect_written_log_applies(base);
}

// The open asks the database file's size twice itself: for the logs' replay bound, and for the
// free ids it checks. When the file layer fails either (an fstat error), the open fails with that
// error and writes nothing: the failure never reads as a file of no pages, which would refuse a
// sound file as a damaged tree. (Reads of tree pages that fail during the open's walk leave the
// page map incomplete instead, as a damaged page does.)
TEST(Refusals, AFailedFileSizeFailsTheOpen) {
    class FailingSize final : public testing::ForwardingFileSystem {
    public:
        explicit FailingSize(FileSystem& real) : ForwardingFileSystem(real) {}
        int open(const std::string& p, OpenOptions o) override {
            const int h = ForwardingFileSystem::open(p, o);
            if (p == kDbPath && h >= 0) db_ = h;
            return h;
        }
        int64_t size(int h) override {
            if (h == db_ && ++asked == fail_at) return -EIO;
            return ForwardingFileSystem::size(h);
        }
        int fail_at = 0;
        int asked = 0;

    private:
        int db_ = -1;
    };
    const FileAndLog base = file_and_log();
    for (int k = 1; k <= 2; ++k) {
        SCOPED_TRACE("size call " + std::to_string(k));
        SimDisk disk = base.disk;
        FailingSize layer(disk);
        layer.fail_at = k;
        auto db = Database::open(kDbPath, false, layer);
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().code, ErrorCode::IoError);
        EXPECT_EQ(db.error().message, "GetFileSizeEx failed: " + kDbPath + ": Input/output error");
        EXPECT_EQ(*disk.contents(kDbPath), base.before);
    }
}

// A committed log whose count is lowered (one bit, or to any value below the entries present)
// must not be applied in part (the first entries without the header image): its length no
// longer matches the count, so it is refused, with file and log as they were; so is
// every raised count. Only the count the log was written with applies it.
TEST(Refusals, ACommittedLogWithAnyOtherCountIsRefused) {
    const FileAndLog base = file_and_log();
    ASSERT_FALSE(base.log.empty());
    const uint32_t entries = load_u32(base.log.data() + 4);
    ASSERT_GE(entries, 24u);
    ASSERT_EQ(base.log.size(), kWalHeaderSize + entries * kWalEntrySize);

    struct Case {
        std::string name;
        uint32_t count;
    };
    std::vector<Case> cases;
    for (uint32_t count = 0; count < entries; ++count)
        cases.push_back({"lowered to " + std::to_string(count), count});
    for (int bit = 0; bit < 32; ++bit) {
        const uint32_t count = entries ^ (uint32_t{1} << bit);
        cases.push_back(
            {std::string(count < entries ? "lowered" : "raised") + " by bit " + std::to_string(bit), count});
    }
    cases.push_back({"raised by one", entries + 1});
    cases.push_back({"all ones", 0xFFFFFFFFu});
    std::printf("committed log of %u entries, %zu other counts\n", entries, cases.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = base.log;
        store_u32(log.data() + 4, c.count);
        expect_log_refused(base, base.before, log);
    }
    expect_written_log_applies(base);
}

// "l.vrld" is a link to "t.vrld", and each name has a committed log. The open
// judges both before it applies either: when one of them is damaged, it fails with "Corrupted
// log" and the file and both logs are as they were (never the sound log applied and removed). When both are
// sound, both are applied and removed.
TEST(Refusals, AnOpenThroughALinkJudgesBothLogsBeforeApplyingEither) {
    const FileAndLog base = file_and_log();
    ASSERT_FALSE(base.log.empty());
    auto damaged = base.log;
    damaged[kWalHeaderSize + kWalEntrySize + 8 + 100] ^= 0x04;  // inside the second entry's image
    struct Case {
        const char* name;
        std::vector<uint8_t> link_log, target_log;
        bool opens;
    } cases[] = {
        {"the link's log sound, the file's damaged", base.log, damaged, false},
        {"the link's log damaged, the file's sound", damaged, base.log, false},
        {"both sound", base.log, base.log, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto target = file_in(dir, "t.vrld");
        const auto link = file_in(dir, "l.vrld");
        write_all(target, base.before);
        std::filesystem::create_symlink("t.vrld", link);
        write_all(Wal::log_path(link), c.link_log);
        write_all(Wal::log_path(target), c.target_log);
        auto db = Database::open(link, false);
        if (!c.opens) {
            ASSERT_FALSE(db);
            EXPECT_EQ(db.error().code, ErrorCode::Corrupted);
            const bool link_damaged = c.link_log != base.log;
            EXPECT_EQ(db.error().message, Wal::log_path(link_damaged ? link : target).string() + ": Corrupted log");
            EXPECT_EQ(read_all(target), base.before);
            EXPECT_EQ(read_all(Wal::log_path(link)), c.link_log);
            EXPECT_EQ(read_all(Wal::log_path(target)), c.target_log);
            continue;
        }
        ASSERT_TRUE(db) << db.error().message;
        EXPECT_EQ(*(*db)->content_tree()->count(), 300u);
        EXPECT_EQ(check_database(**db), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(Wal::log_path(link)));
        EXPECT_FALSE(std::filesystem::exists(Wal::log_path(target)));
    }
}

// A committed log stating 0xFFFFFFFF entries in a sparse file of 15 TiB must not be read to
// its end before it is refused (that takes hours). Its length is compared with the count first,
// and a log whose length does match a huge count is judged only up to its first bad entry: both
// are refused at once, with the file and the log as they were.
TEST(Refusals, AHugeCountInASparseLogIsRefusedAtOnce) {
    const FileAndLog base = file_and_log();
    ASSERT_FALSE(base.log.empty());
    const uint64_t sparse = uint64_t(15) << 40;
    // A sound log's check reads its header and at most one batch of entries.
    constexpr uint64_t kReadLimit = uint64_t(16) << 20;
    const uint32_t fitting = static_cast<uint32_t>((sparse - kWalHeaderSize) / kWalEntrySize);
    struct Case {
        const char* name;
        uint32_t count;
        uint64_t length;
        size_t real_entries;  // entries of the real log at its start, before the zeros
    } cases[] = {
        {"0xFFFFFFFF entries stated, 15 TiB long", 0xFFFFFFFFu, sparse, 0},
        {"a count whose length the file has, zeros from the first entry", fitting,
         kWalHeaderSize + uint64_t(fitting) * kWalEntrySize, 0},
        {"a count whose length the file has, zeros after three sound entries", fitting,
         kWalHeaderSize + uint64_t(fitting) * kWalEntrySize, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = file_in(dir, "huge.vrld");
        const auto log_path = Wal::log_path(path);
        write_all(path, base.before);
        std::vector<uint8_t> head(base.log.begin(),
                                  base.log.begin() + kWalHeaderSize + c.real_entries * kWalEntrySize);
        store_u32(head.data() + 4, c.count);
        write_all(log_path, head);
        if (const std::string why = testing::make_sparse(log_path, c.length); !why.empty())
            GTEST_SKIP() << why;
        // Reads past the limit fail, so a log read to its end is caught at once.
        testing::ReadLimitFileSystem fs(kReadLimit);
        auto db = Database::open(path, false, fs);
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().code, ErrorCode::Corrupted);
        EXPECT_EQ(db.error().message, log_path.string() + ": Corrupted log");
        EXPECT_LE(fs.bytes_read(), kReadLimit);
        EXPECT_EQ(read_all(path), base.before);
        EXPECT_EQ(std::filesystem::file_size(log_path), c.length);
        std::FILE* f = std::fopen(log_path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::vector<uint8_t> start_bytes(head.size());
        EXPECT_EQ(std::fread(start_bytes.data(), 1, start_bytes.size(), f), start_bytes.size());
        std::fclose(f);
        EXPECT_EQ(start_bytes, head);
    }
}

// A leaf chain made circular inside a tree (a crafted file: a leaf's next link
// pointed back at an earlier leaf, the page re-stamped) passes the open, whose checks look at
// the tree's outer leaves. A caller stepping with BTreeCursor::next (or prev) round it must not
// loop for ever: the step fails with Corrupted "Corrupted tree page" once it has passed as many
// leaves as the file has pages. The engine's own scans fail on it too.
TEST(Refusals, ACursorGoingRoundACircularLeafChainFails) {
    SimDisk disk;
    {
        auto db = Database::create(kDbPath, false, disk);
        ASSERT_TRUE(db);
        for (int i = 0; i < 40; ++i)
            ASSERT_TRUE((*db)->content_tree()->insert(span(key_n(i)), span(record(i, 1000))));
        ASSERT_TRUE((*db)->flush());
    }
    // The leaves in chain order.
    std::vector<uint64_t> leaves;
    {
        auto db = Database::open(kDbPath, false, disk);
        ASSERT_TRUE(db);
        BTreeCursor c = *(*db)->content_tree()->first();
        while (c.valid()) {
            if (leaves.empty() || leaves.back() != c.page_id) leaves.push_back(c.page_id);
            ASSERT_TRUE(c.next());
        }
    }
    ASSERT_GE(leaves.size(), 6u);
    const auto good = *disk.contents(kDbPath);
    struct Case {
        const char* name;
        size_t page;    // index in `leaves` of the page whose link is bent
        size_t offset;  // 16 the next link, 24 the previous
        size_t to;      // index of the leaf it then names
        bool forward;
    } cases[] = {
        {"a next link back to an earlier leaf", 3, 16, 1, true},
        {"a previous link on to a later leaf", 2, 24, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = good;
        uint8_t* page = bytes.data() + leaves[c.page] * kPageSize;
        store_u64(page + c.offset, leaves[c.to]);
        stamp_crc(page);
        disk.set_contents(kDbPath, bytes);
        auto db = Database::open(kDbPath, false, disk);
        ASSERT_TRUE(db) << db.error().message;
        BTree& tree = *(*db)->content_tree();
        BTreeCursor cursor;
        if (c.forward) {
            cursor = *tree.first();
        } else {
            cursor = BTreeCursor((*db)->page_cache(), leaves.back(), 0);
        }
        Status stepped;
        size_t steps = 0;
        for (; steps < 10'000'000 && stepped && cursor.valid(); ++steps)
            stepped = c.forward ? cursor.next() : cursor.prev();
        ASSERT_FALSE(stepped) << steps << " steps";
        EXPECT_EQ(stepped.error().code, ErrorCode::Corrupted);
        EXPECT_EQ(stepped.error().message, kDbPath + ": Corrupted tree page");
        EXPECT_FALSE(tree.count());
    }
}

}  // namespace
}  // namespace tivra::test
