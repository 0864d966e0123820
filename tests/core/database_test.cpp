#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "core/database.h"
#include "core/wal.h"
#include "tests/core/storage_fixture.h"
#include "tests/support/files.h"

namespace tivra::test {
namespace {

std::vector<uint8_t> header_of(SimDisk& disk) {
    auto all = *disk.contents(kDbPath);
    return std::vector<uint8_t>(all.begin(), all.begin() + kPageSize);
}

TEST(DatabaseFile, CreateOverAnExistingFileLeavesOnlyTheDefaultHeader) {
    TempDir dir;
    const auto path = file_in(dir, "doc.vrld");
    write_all(path, std::vector<uint8_t>(40 * kPageSize, 0x5A));
    {
        auto db = Database::create(path, false);
        ASSERT_TRUE(db) << db.error().message;
    }
    const auto bytes = read_all(path);
    ASSERT_EQ(bytes.size(), kPageSize);
    const std::vector<uint8_t> head = {0x56, 0x52, 0x4C, 0x44, 0, 0, 1, 0, 0, 0x10,
                                       0,    0,    1,    0,    0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
    EXPECT_TRUE(std::all_of(bytes.begin() + 20, bytes.begin() + 4088, [](uint8_t b) { return b == 0; }));
    // The stamp: the tag, then the CRC-32 of everything before it.
    EXPECT_EQ(std::string(bytes.begin() + 4088, bytes.begin() + 4092), "HSUM");
    EXPECT_EQ(load_u32(bytes.data() + 4092), crc32(bytes.data(), 4092));
}

// Page 0 must start with the magic and the page size; a stamped header must also match its
// checksum, while a header without a stamp (every file written before it) is read as before.
TEST(DatabaseFile, OpenChecksMagicPageSizeAndTheHeaderStamp) {
    TempDir dir;
    const auto path = file_in(dir, "h.vrld");
    { ASSERT_TRUE(Database::create(path, false)); }
    const auto stamped = read_all(path);
    ASSERT_EQ(header_page_stamp(stamped.data()), HeaderStamp::Valid);
    auto older = stamped;
    unstamp_header(older);
    // A file that is no database at all is named.
    const std::string invalid = path.string() + ": Invalid file header (not a valid .vrld file)";
    const std::string corrupted = path.string() + ": Corrupted page";
    struct Case {
        const char* name;
        bool older;  // the file without a stamp
        size_t offset;
        uint8_t value;
        std::string error;  // empty: opens
    } cases[] = {
        {"magic", false, 0, 'X', invalid},
        {"page size", false, 9, 0x20, invalid},
        {"version", false, 4, 7, corrupted},
        {"page count", false, 12, 9, corrupted},
        {"reserved field", false, 70, 1, corrupted},
        {"a byte after the free ids", false, 2000, 1, corrupted},
        {"tag", false, 4090, 'x', corrupted},
        {"tag zeroed, checksum kept", false, 4088, 0, corrupted},
        {"checksum", false, 4094, 0, corrupted},
        {"older: magic", true, 0, 'X', invalid},
        {"older: page size", true, 9, 0x20, invalid},
        {"older: version", true, 4, 7, ""},
        {"older: page count", true, 12, 9, ""},
        {"older: one byte of the stamp set", true, 4095, 1, corrupted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = c.older ? older : stamped;
        if (c.offset == 4088) {
            std::fill(bytes.begin() + 4088, bytes.begin() + 4092, 0);
        } else {
            bytes[c.offset] = c.value;
        }
        write_all(path, bytes);
        auto db = Database::open(path, false);
        if (c.error.empty()) {
            EXPECT_TRUE(db) << db.error().message;
            continue;
        }
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().code, ErrorCode::Corrupted);
        EXPECT_EQ(db.error().message, c.error);
        EXPECT_EQ(read_all(path), bytes);
    }
    write_all(path, {});
    EXPECT_EQ(Database::open(path, false).error().code, ErrorCode::Corrupted);
    auto missing = Database::open(file_in(dir, "missing.vrld"), false);
    EXPECT_EQ(missing.error().code, ErrorCode::IoError);
    EXPECT_EQ(missing.error().message, "Failed to open file: " + file_in(dir, "missing.vrld").string() +
                                           ": No such file or directory");
}

// A file from before the header stamp (bytes 4088..4095 zero) opens with all it holds, an open
// that changes nothing leaves it as it was, and its next write stamps the header. Apart from the
// stamp, the header holds what it held: a reader that ignores the stamp reads the same fields.
TEST(DatabaseFile, AFileFromBeforeTheStampOpensAndItsNextWriteStampsIt) {
    SimDisk disk;
    {
        auto db = Database::create(kDbPath, false, disk);
        ASSERT_TRUE(db);
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE((*db)->content_tree()->insert(span(key_n(i)), span(std::string(300, 'v'))));
        for (int i = 0; i < 50; ++i) ASSERT_TRUE((*db)->content_tree()->remove(span(key_n(i))));
        ASSERT_TRUE((*db)->flush());
    }
    auto older = *disk.contents(kDbPath);
    ASSERT_EQ(header_page_stamp(older.data()), HeaderStamp::Valid);
    unstamp_header(older);
    disk.set_contents(kDbPath, older);
    {
        auto db = Database::open(kDbPath, false, disk);
        ASSERT_TRUE(db) << db.error().message;
        EXPECT_EQ(*(*db)->content_tree()->count(), 150u);
        EXPECT_EQ(check_database(**db), std::vector<std::string>{});
    }
    EXPECT_EQ(*disk.contents(kDbPath), older);
    {
        auto db = Database::open(kDbPath, false, disk);
        ASSERT_TRUE(db) << db.error().message;
        ASSERT_TRUE((*db)->content_tree()->insert(span("new"), span("record")));
        ASSERT_TRUE((*db)->flush());
    }
    const auto now = *disk.contents(kDbPath);
    EXPECT_EQ(header_page_stamp(now.data()), HeaderStamp::Valid);
    FileHeader before, after;
    before.deserialize(older.data());
    after.deserialize(now.data());
    EXPECT_TRUE(std::equal(std::begin(before.roots), std::end(before.roots), std::begin(after.roots)));
    auto db = Database::open(kDbPath, false, disk);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(*(*db)->content_tree()->count(), 151u);
}

TEST(DatabaseFile, ASecondOpenOfTheSamePathFails) {
    TempDir dir;
    const auto path = file_in(dir, "twice.vrld");
    auto first = Database::create(path, false);
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->content_tree()->insert(span("k"), span("v")));
    for (bool create : {false, true}) {
        auto second = create ? Database::create(path, false) : Database::open(path, false);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().code, ErrorCode::IoError);
        EXPECT_EQ(second.error().message, "File is already locked by another process: " + path.string());
    }
    (*first).reset();
    auto again = Database::open(path, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(str(*(*again)->content_tree()->get(span("k"))), "v");
}

// Something other than a regular file under the log's name or the database's own name: a FIFO
// (opening one for reading would wait for a writer for ever, with the database locked), a
// folder, a device. Open and create fail at once with an error naming the path, and leave the
// database file and the thing under that name as they were.
TEST(DatabaseFile, SpecialFilesUnderTheDatabaseOrLogNameAreRefusedAtOnce) {
    enum class Kind { Fifo, Folder, Device };
    auto make = [](const std::filesystem::path& at, Kind kind) {
        switch (kind) {
            case Kind::Fifo:
                ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
                break;
            case Kind::Folder:
                std::filesystem::create_directory(at);
                break;
            case Kind::Device:
                std::filesystem::create_symlink("/dev/null", at);
                break;
        }
    };
    struct Case {
        const char* name;
        Kind kind;
        bool log;     // the special file is the log, else the database path itself
        bool create;  // Database::create, else Database::open
    };
    const Case cases[] = {
        {"fifo log, open", Kind::Fifo, true, false},     {"fifo log, create", Kind::Fifo, true, true},
        {"folder log, open", Kind::Folder, true, false}, {"folder log, create", Kind::Folder, true, true},
        {"device log, open", Kind::Device, true, false}, {"device log, create", Kind::Device, true, true},
        {"fifo database, open", Kind::Fifo, false, false}, {"fifo database, create", Kind::Fifo, false, true},
        {"folder database, open", Kind::Folder, false, false},
        {"folder database, create", Kind::Folder, false, true},
        {"device database, open", Kind::Device, false, false},
        {"device database, create", Kind::Device, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = file_in(dir, "doc.vrld");
        const auto log = Wal::log_path(path);
        const auto special = c.log ? log : path;
        if (c.log) {
            auto db = Database::create(path, false);
            ASSERT_TRUE(db);
            ASSERT_TRUE((*db)->content_tree()->insert(span("k"), span("v")));
        }
        const auto before = c.log ? read_all(path) : std::vector<uint8_t>();
        make(special, c.kind);

        Result<std::unique_ptr<Database>> db = Failure(Error(ErrorCode::Ok, "not run"));
        tivra::testing::run_releasing_fifo(special.string(), [&] {
            db = c.create ? Database::create(path, false) : Database::open(path, false);
        });
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().code, ErrorCode::IoError);
        // Through the link (the device case) the file it leads to is named.
        const std::string named = c.kind == Kind::Device ? "/dev/null" : path.string();
        EXPECT_EQ(db.error().message,
                  c.log ? "WAL is not a regular file: " + log.string() : "Not a regular file: " + named);
        const auto status = std::filesystem::symlink_status(special);
        EXPECT_EQ(status.type(), c.kind == Kind::Fifo     ? std::filesystem::file_type::fifo
                                 : c.kind == Kind::Folder ? std::filesystem::file_type::directory
                                                          : std::filesystem::file_type::symlink);
        if (c.log) {
            EXPECT_EQ(read_all(path), before);
            std::filesystem::remove(special);
            auto reopened = Database::open(path, false);
            ASSERT_TRUE(reopened) << reopened.error().message;
            EXPECT_EQ(str(*(*reopened)->content_tree()->get(span("k"))), "v");
        }
    }
}

class DatabaseTest : public SimDatabaseTest {};

TEST_F(DatabaseTest, FiveTreesKeepTheirOwnRootsAcrossReopen) {
    for (size_t t = 0; t < kTreeCount; ++t) {
        ASSERT_TRUE(db->tree(t)->insert(span("key"), span("tree" + std::to_string(t))));
    }
    reopen();
    for (size_t t = 0; t < kTreeCount; ++t) {
        EXPECT_EQ(db->header().roots[t], t + 1);
        EXPECT_EQ(str(*db->tree(t)->get(span("key"))), "tree" + std::to_string(t));
    }
    EXPECT_EQ(db->content_tree(), db->tree(0));
    EXPECT_EQ(db->event_tree(), db->tree(4));
}

TEST_F(DatabaseTest, OpenReplaysACommittedLogAndRemovesIt) {
    insert("a", "old");
    ASSERT_TRUE(db->flush());
    ASSERT_TRUE(tree().update(span("a"), span("new")));
    // Stop the flush right after its log is committed (ten calls: look at the file's name, look
    // for, create and sync the log's folder entry, write, sync, commit, sync): the file still
    // holds "old".
    disk.stop_at(disk.calls() + 10);
    EXPECT_FALSE(db->flush());
    db.reset();
    disk.crash(SimDisk::Crash::DropUnsynced);
    ASSERT_TRUE(Wal::find_committed_wal(kDbPath, disk).value());
    reopen();
    EXPECT_FALSE(disk.contents(kDbPath + ".wal"));
    EXPECT_EQ(str(*tree().get(span("a"))), "new");
}

TEST_F(DatabaseTest, NoLogComesBackAfterAClose) {
    insert("a", "1");
    ASSERT_TRUE(db->flush());
    insert("b", "2");
    db.reset();  // the final flush logs and removes its log
    disk.crash(SimDisk::Crash::DropUnsynced);
    EXPECT_FALSE(disk.contents(kDbPath + ".wal"));
    reopen();
    EXPECT_EQ(dump_tree(tree()), (TreeContents{{"a", "1"}, {"b", "2"}}));
}

TEST_F(DatabaseTest, CreateRemovesAStaleLog) {
    insert("a", "1");
    ASSERT_TRUE(db->flush());
    db.reset();
    auto stale = std::vector<uint8_t>{'W', 'L', 'O', 'G', 1, 0, 0, 0, 1};
    auto header = header_of(disk);
    header[28] = 0x55;  // a header entry that would bring back a root
    restamp_header(header);
    stale.insert(stale.end(), 8, 0);
    stale.insert(stale.end(), header.begin(), header.end());
    disk.set_contents(kDbPath + ".wal", stale);
    create();
    EXPECT_FALSE(disk.contents(kDbPath + ".wal"));
    reopen();
    EXPECT_TRUE(tree().empty());
}

TEST_F(DatabaseTest, HeaderRecordsAtMost200FreeIds) {
    // 250 leaves of one entry each, then empty them all: their pages become free.
    for (int i = 0; i < 250; ++i) insert(key_n(i), std::string(3000, 'v'));
    for (int i = 0; i < 250; ++i) ASSERT_TRUE(tree().remove(span(key_n(i))));
    const size_t free = cache().free_pages().size();
    ASSERT_GE(free, 250u);
    ASSERT_TRUE(db->flush());
    EXPECT_EQ(load_u32(header_of(disk).data() + 84), 200u);
    reopen();
    EXPECT_EQ(cache().free_pages().size(), 200u);
    EXPECT_EQ(check_database(*db), std::vector<std::string>{});
}

TEST_F(DatabaseTest, UntrustedFreeIdsAreDroppedAtOpen) {
    for (int i = 0; i < 20; ++i) insert(key_n(i), std::string(1000, 'v'));
    ASSERT_TRUE(db->flush());
    db.reset();
    auto bytes = *disk.contents(kDbPath);
    const uint64_t root_id = load_u64(bytes.data() + 28);
    const uint64_t pages = bytes.size() / kPageSize;
    const uint64_t ids[] = {0, root_id, pages, pages + 100, 2, 2};
    store_u32(bytes.data() + 84, 6);
    for (size_t i = 0; i < 6; ++i) store_u64(bytes.data() + 88 + 8 * i, ids[i]);
    unstamp_header(bytes);  // a damaged header of a file from before the header stamp
    disk.set_contents(kDbPath, bytes);
    reopen();
    // 2 is not the root, but a leaf of the tree: dropped as well.
    EXPECT_EQ(cache().free_pages(), std::vector<uint64_t>{});
}

// A header free list naming a page a tree uses (a damaged header of a file from before the
// header stamp, which nothing else vouches for) would let the next allocation overwrite live
// records. Such ids are dropped at open; a truly free page listed beside them is kept.
TEST_F(DatabaseTest, FreeIdsNamingLivePagesAreDroppedAtOpen) {
    auto value = [](int i) { return std::string(1900, static_cast<char>('a' + i % 26)); };
    // Two records a leaf: 300 leaves under two levels of internal pages.
    for (int i = 0; i < 600; ++i) insert(key_n(i), value(i));
    // Leaves emptied by removal are freed: truly free pages.
    for (int i = 0; i < 10; ++i) insert("z" + key_n(i), value(i));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(tree().remove(span("z" + key_n(i))));
    ASSERT_TRUE(db->flush());
    const std::vector<uint64_t> truly_free = cache().free_pages();
    ASSERT_FALSE(truly_free.empty());
    db.reset();

    const auto good = *disk.contents(kDbPath);
    ContentPath path;
    ASSERT_NO_FATAL_FAILURE(find_three_level_path(good, true, path));
    const uint64_t internal = path.internal, leaf = path.leaf;

    struct Case {
        const char* name;
        std::vector<uint64_t> listed;
        std::vector<uint64_t> kept;
    } cases[] = {
        {"a live leaf", {leaf}, {}},
        {"a live internal page", {internal}, {}},
        {"free and live pages", {leaf, truly_free[0], internal}, {truly_free[0]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = good;
        store_u32(bytes.data() + 84, static_cast<uint32_t>(c.listed.size()));
        for (size_t i = 0; i < c.listed.size(); ++i) store_u64(bytes.data() + 88 + 8 * i, c.listed[i]);
        unstamp_header(bytes);
        disk.set_contents(kDbPath, bytes);
        reopen();
        EXPECT_EQ(cache().free_pages(), c.kept);
        for (int i = 600; i < 800; ++i) insert(key_n(i), value(i));
        ASSERT_TRUE(db->flush());
        reopen();
        for (int i = 0; i < 800; ++i) {
            auto got = tree().get(span(key_n(i)));
            ASSERT_TRUE(got) << key_n(i) << ": " << got.error().message;
            EXPECT_EQ(str(*got), value(i));
        }
        EXPECT_EQ(problems(), std::vector<std::string>{});
    }
}

TEST_F(DatabaseTest, RollbackRestoresRootsAndFreesTheTransactionsPages) {
    db->begin();
    insert("a", "1");
    EXPECT_NE(root(), 0u);
    db->rollback();
    EXPECT_EQ(root(), 0u);
    // The page it took past the end of the file goes back to the end: the next insert takes it.
    EXPECT_EQ(cache().free_pages(), std::vector<uint64_t>{});
    EXPECT_FALSE(db->in_transaction());

    // Rollback without a transaction, or after a commit, changes nothing.
    insert("b", "2");
    EXPECT_EQ(root(), 1u);
    db->begin();
    insert("c", "3");
    ASSERT_TRUE(db->commit());
    db->rollback();
    db->rollback();
    EXPECT_EQ(dump_tree(tree()), (TreeContents{{"b", "2"}, {"c", "3"}}));
}

TEST_F(DatabaseTest, PagesHandedOutBeforeAFlushCountAndKeepTheirPlaceInTheFile) {
    // Before any flush, the leaves of a tree of many pages are all walked and counted.
    for (int i = 0; i < 200; ++i) insert(key_n(i), std::string(500, 'a'));
    EXPECT_EQ(*tree().count(), 200u);
    EXPECT_EQ(tree().range(span(key_n(0)), span(key_n(199)))->size(), 200u);
    ASSERT_TRUE(db->flush());

    // Pages a rolled back transaction took past the end of the file go back to the end: the
    // file does not grow for them, and the next transaction takes them again.
    const auto flushed = *disk.contents(kDbPath);
    const uint64_t end = *cache().page_count();
    db->begin();
    for (int i = 200; i < 260; ++i) insert(key_n(i), std::string(500, 'b'));
    EXPECT_GT(*cache().page_count(), end);
    db->rollback();
    EXPECT_EQ(cache().free_pages(), std::vector<uint64_t>{});
    EXPECT_EQ(*cache().page_count(), end);
    ASSERT_TRUE(db->flush());
    EXPECT_EQ(*disk.contents(kDbPath), flushed);
    db->begin();
    for (int i = 200; i < 260; ++i) insert(key_n(i), std::string(500, 'c'));
    ASSERT_TRUE(db->commit());
    reopen();
    EXPECT_EQ(*tree().count(), 260u);
    EXPECT_EQ(problems(), std::vector<std::string>{});
}

// Pages handed out past the end of the file and freed again before the flush leave gaps below the
// highest new page. Whatever the gaps, a log that reached its commit is replayed in full: a stop
// at every call of the flush reopens to the old or the new state, and to the new one whenever
// the committed log survived.
TEST(DatabaseRecovery, ALogWithGapsPastTheEndIsReplayed) {
    SimDisk base;
    {
        auto db = Database::create(kDbPath, false, base);
        ASSERT_TRUE(db);
        ASSERT_TRUE((*db)->content_tree()->insert(span("a"), span("1")));
        ASSERT_TRUE((*db)->flush());
    }
    const TreeContents before{{"a", "1"}};
    const TreeContents after{{"a", "1"}, {"b", "2"}};
    auto change = [](Database& db) {
        PageCache& cache = *db.page_cache();
        std::vector<uint64_t> ids;
        for (int i = 0; i < 40; ++i) {
            auto id = cache.allocate_page(kPageTypeLeaf);
            if (!id) return Status(Failure(id.error()));
            ids.push_back(*id);
        }
        for (size_t i = 0; i + 1 < ids.size(); ++i) cache.free_page(ids[i]);
        Status s = db.content_tree()->insert(span("b"), span("2"));
        return s ? db.flush() : s;
    };
    uint64_t calls = 0;
    {
        SimDisk disk = base;
        auto db = Database::open(kDbPath, false, disk);
        ASSERT_TRUE(db);
        const uint64_t start = disk.calls();
        ASSERT_TRUE(change(**db));
        calls = disk.calls() - start;
    }
    int replayed = 0;
    for (uint64_t k = 0; k < calls; ++k) {
        SimDisk disk = base;
        {
            auto db = Database::open(kDbPath, false, disk);
            ASSERT_TRUE(db);
            disk.stop_at(disk.calls() + k);
            (void)change(**db);
        }
        disk.crash(SimDisk::Crash::KeepAll);
        const bool committed = Wal::find_committed_wal(kDbPath, disk).value();
        auto db = Database::open(kDbPath, false, disk);
        ASSERT_TRUE(db) << k << ": " << db.error().message;
        const TreeContents now = dump_tree(*(*db)->content_tree());
        if (committed) {
            ++replayed;
            EXPECT_EQ(now, after) << "stop " << k << ": a committed log was not replayed";
        } else {
            EXPECT_TRUE(now == before || now == after) << "stop " << k;
        }
        EXPECT_EQ(check_database(**db), std::vector<std::string>{}) << k;
    }
    EXPECT_GT(replayed, 0);
}

TEST_F(DatabaseTest, CommitWritesRootsAndFreeListWithThePages) {
    for (int i = 0; i < 7; ++i) insert(key_n(i), std::string(552, 'v'));
    ASSERT_TRUE(db->flush());
    db->begin();
    insert(key_n(7), std::string(552, 'v'));  // splits the root leaf
    ASSERT_TRUE(db->commit());
    const uint64_t new_root = root();
    EXPECT_NE(new_root, 1u);
    // Without a flush or close, page 0 in the file already names the new root.
    EXPECT_EQ(load_u64(header_of(disk).data() + 28), new_root);
    disk.stop_at(disk.calls());  // the process dies: nothing more reaches the disk
    db.reset();
    disk.crash(SimDisk::Crash::DropUnsynced);
    reopen();
    EXPECT_EQ(*tree().count(), 8u);
    EXPECT_EQ(check_database(*db), std::vector<std::string>{});
}

TEST_F(DatabaseTest, CloseRollsBackAndFlushRefusesInsideATransaction) {
    insert("kept", "1");
    db->begin();
    insert("dropped", "2");
    const uint64_t before = disk.calls();
    Status s = db->flush();
    EXPECT_EQ(s.error().code, ErrorCode::NotFound);
    EXPECT_EQ(s.error().message, "Transaction in progress");
    EXPECT_EQ(disk.calls(), before);
    db->close();
    EXPECT_EQ(db->content_tree(), nullptr);
    reopen();
    EXPECT_EQ(dump_tree(tree()), (TreeContents{{"kept", "1"}}));
}

// A page freed and taken again inside one transaction must come back as it was on rollback.
TEST_F(DatabaseTest, RollbackAfterFreeingAndReusingAPageKeepsTheTree) {
    for (int i = 0; i < 21; ++i) insert(key_n(i), std::string(552, 'a' + i % 26));
    ASSERT_TRUE(db->flush());
    const TreeContents before = dump_tree(tree());
    ASSERT_TRUE(cache().free_pages().empty());
    db->begin();
    for (int i = 7; i < 14; ++i) ASSERT_TRUE(tree().remove(span(key_n(i))));  // empties a middle leaf
    ASSERT_FALSE(cache().free_pages().empty());
    for (int i = 100; i < 110; ++i) insert(key_n(i), std::string(552, 'z'));  // splits take the freed page
    db->rollback();
    for (int i = 200; i < 230; ++i) insert(key_n(i), std::string(552, 'y'));  // new pages are allocated
    TreeContents expected = before;
    for (int i = 200; i < 230; ++i) expected[key_n(i)] = std::string(552, 'y');
    EXPECT_EQ(dump_tree(tree()), expected);
    EXPECT_EQ(problems(), std::vector<std::string>{});
    ASSERT_TRUE(db->flush());
    reopen();
    EXPECT_EQ(dump_tree(tree()), expected);
}

TEST_F(DatabaseTest, ManyChangesOutsideATransactionFlushThemselves) {
    for (int i = 0; i < static_cast<int>(kAutoFlushPages) + 200; ++i) {
        insert(key_n(i, 6), std::string(4000, 'v'));
        ASSERT_LE(cache().dirty_count(), kAutoFlushPages + 8);
    }
    disk.stop_at(disk.calls());  // no final flush: what was flushed by itself must be on disk
    db.reset();
    disk.crash(SimDisk::Crash::DropUnsynced);
    reopen();
    const uint64_t count = *tree().count();
    EXPECT_GE(count, kAutoFlushPages / 2);
    EXPECT_EQ(check_database(*db), std::vector<std::string>{});
}

// The peak resident memory of this process in bytes, from /proc/self/status; 0 when unknown.
uint64_t peak_resident_bytes() {
    const std::string status = tivra::testing::read_file_bytes("/proc/self/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
}

// A small database made 15 TiB long by a sparse extension (`truncate -s 15T`): the open's work
// and memory follow the pages its trees use, not the file's length, so it opens with every record
// and the peak memory of the open and the reads grows by a few MB at most.
TEST(DatabaseFile, ASparseFileOfFifteenTebibytesOpensWithTheMemoryItsTreesNeed) {
    TempDir dir;
    const auto path = file_in(dir, "sparse.vrld");
    {
        auto db = Database::create(path, false);
        ASSERT_TRUE(db);
        for (int i = 0; i < 300; ++i)
            ASSERT_TRUE((*db)->content_tree()->insert(span(key_n(i, 7)), span(std::string(100, 'v'))));
        for (int i = 0; i < 40; ++i) ASSERT_TRUE((*db)->event_tree()->insert(span(key_n(i, 7)), span("e")));
        ASSERT_TRUE((*db)->flush());
    }
    if (const std::string why = testing::make_sparse(path, uint64_t(15) << 40); !why.empty()) GTEST_SKIP() << why;
    // Resets the peak to the memory in use now (Linux 4.0 and later).
    const int reset = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    const bool peak_known = reset >= 0 && ::write(reset, "5", 1) == 1 && peak_resident_bytes() != 0;
    if (reset >= 0) ::close(reset);
    const uint64_t peak_before = peak_resident_bytes();
    {
        auto db = Database::open(path, false);
        ASSERT_TRUE(db) << db.error().message;
        EXPECT_EQ(*(*db)->content_tree()->count(), 300u);
        EXPECT_EQ(*(*db)->event_tree()->count(), 40u);
        for (int i = 0; i < 300; i += 7) EXPECT_TRUE((*db)->content_tree()->get(span(key_n(i, 7)))) << i;
    }
    EXPECT_EQ(std::filesystem::file_size(path), uint64_t(15) << 40);
    if (peak_known) {
        EXPECT_LT(peak_resident_bytes() - peak_before, uint64_t(16) << 20);
    } else {
        std::printf("the peak memory of the process cannot be reset here: not checked\n");
    }
}

}  // namespace
}  // namespace tivra::test
