// Damaged and hostile files: whatever the bytes of a ".vrld" or its ".wal", opening and using the
// database never crashes, hangs or grows without bound; it gives an error (IoError, Corrupted or NotFound)
// or a result. A bounded random bit-flip test over a real database image stands in for a fuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "core/database.h"
#include "core/tree_pages.h"
#include "core/wal.h"
#include "tests/core/storage_fixture.h"

namespace tivra::test {
namespace {

// Exercises every read and write path of the trees; returns how many calls failed. Each failure
// must carry one of the engine's codes.
int exercise(Database& db) {
    int failures = 0;
    auto note = [&](const Error& e) {
        ++failures;
        EXPECT_TRUE(e.is(ErrorCode::IoError) || e.is(ErrorCode::Corrupted) || e.is(ErrorCode::NotFound) ||
                    e.is(ErrorCode::AlreadyExists) || e.is(ErrorCode::BufferTooSmall))
            << e.code << " " << e.message;
    };
    for (size_t t = 0; t < kTreeCount; ++t) {
        BTree& tree = *db.tree(t);
        if (auto r = tree.get(span(key_n(5))); !r) note(r.error());
        if (auto r = tree.range(span(""), span("\xff")); !r) note(r.error());
        (void)tree.count();
        (void)tree.stats();
        if (auto c = tree.first(); c) {
            BTreeCursor cur = *c;
            for (int i = 0; i < 5000 && cur.valid(); ++i) {
                if (!cur.get() || !cur.next()) break;
            }
        }
        if (auto s = tree.insert(span("new-key"), span(std::string(700, 'n'))); !s) note(s.error());
        if (auto s = tree.update(span(key_n(3)), span(std::string(3000, 'u'))); !s) note(s.error());
        if (auto s = tree.remove(span(key_n(4))); !s) note(s.error());
    }
    if (Status s = db.flush(); !s) note(s.error());
    return failures;
}

// A database with three multi-level trees, an empty one and free pages.
SimDisk build_image() {
    SimDisk disk;
    auto db = Database::create(kDbPath, false, disk);
    for (int i = 0; i < 60; ++i)
        (void)(*db)->content_tree()->insert(span(key_n(i)), span(std::string(300 + i * 7, 'c')));
    for (int i = 0; i < 30; ++i)
        (void)(*db)->style_tree()->insert(span(key_n(i) + std::string(900, 'k')), span("s"));
    for (int i = 0; i < 12; ++i)
        (void)(*db)->event_tree()->insert(span(key_n(i)), span(std::string(2000, 'e')));
    for (int i = 0; i < 6; ++i) (void)(*db)->event_tree()->remove(span(key_n(i)));
    (void)(*db)->flush();
    return disk;
}

TEST(HostileFiles, CraftedLinksAndIdsGiveErrorsNotHangs) {
    const SimDisk base = build_image();
    const auto image = *SimDisk(base).contents(kDbPath);
    const uint64_t pages = image.size() / kPageSize;
    const uint64_t root = load_u64(image.data() + 28);
    // A leaf of the content tree: the first child of its root.
    const uint64_t leaf = load_u64(image.data() + root * kPageSize + kInternalEntriesStart);
    auto restamp = [](std::vector<uint8_t>& bytes, uint64_t id) { stamp_crc(bytes.data() + id * kPageSize); };
    struct Case {
        std::string name;
        std::function<void(std::vector<uint8_t>&)> damage;
    };
    const Case cases[] = {
        {"root past the end", [&](auto& b) { store_u64(b.data() + 28, pages + 5); }},
        {"root is the header",
         [&](auto& b) {
             store_u64(b.data() + 28, 0);
             store_u64(b.data() + 36, 0);
         }},
        {"root far past the end", [&](auto& b) { store_u64(b.data() + 28, uint64_t(1) << 62); }},
        {"internal page names itself",
         [&](auto& b) {
             store_u64(b.data() + root * kPageSize + kInternalEntriesStart, root);
             restamp(b, root);
         }},
        {"child id 0",
         [&](auto& b) {
             store_u64(b.data() + root * kPageSize + 16, 0);
             restamp(b, root);
         }},
        {"leaf chain loops",
         [&](auto& b) {
             store_u64(b.data() + leaf * kPageSize + 16, leaf);
             restamp(b, leaf);
         }},
        {"leaf chain runs backwards",
         [&](auto& b) {
             store_u64(b.data() + leaf * kPageSize + 24, leaf);
             restamp(b, leaf);
         }},
        {"page of type 0",
         [&](auto& b) {
             store_u16(b.data() + leaf * kPageSize + 8, 0);
             restamp(b, leaf);
         }},
        {"page that names another id",
         [&](auto& b) {
             store_u64(b.data() + leaf * kPageSize, leaf + 1);
             restamp(b, leaf);
         }},
        {"entry length past the page",
         [&](auto& b) {
             store_u16(b.data() + leaf * kPageSize + 32, 0xFFFF);
             restamp(b, leaf);
         }},
        {"count far above the entries",
         [&](auto& b) {
             store_u16(b.data() + root * kPageSize + 10, 0xFFFF);
             restamp(b, root);
         }},
        {"free ids of 0, the root and past the end",
         [&](auto& b) {
             store_u32(b.data() + 84, 0xFFFFFFFF);
             store_u64(b.data() + 88, 0);
             store_u64(b.data() + 96, root);
             store_u64(b.data() + 104, pages * 9);
         }},
        {"unstamped garbage page",
         [&](auto& b) { std::fill(b.begin() + leaf * kPageSize, b.begin() + (leaf + 1) * kPageSize, 0xA5); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDisk disk = base;
        auto bytes = image;
        c.damage(bytes);
        restamp_header(bytes);  // the damage reaches the code behind the header's stamp
        disk.set_contents(kDbPath, bytes);
        auto db = Database::open(kDbPath, false, disk);
        if (!db) continue;
        exercise(**db);
        // No allocation ever hands out the header page.
        for (int i = 0; i < 20; ++i) {
            auto id = (*db)->page_cache()->allocate_page(kPageTypeLeaf);
            if (id) {
                EXPECT_NE(*id, 0u);
            }
        }
    }
}

TEST(HostileFiles, RandomBitFlipsInTheFileAndTheLog) {
    const SimDisk base = build_image();
    const auto image = *SimDisk(base).contents(kDbPath);
    // A committed log of the same database: a flush stopped before its in-place writes.
    SimDisk logged = base;
    {
        auto db = Database::open(kDbPath, false, logged);
        for (int i = 60; i < 90; ++i)
            (void)(*db)->content_tree()->insert(span(key_n(i)), span(std::string(500, 'l')));
        logged.stop_at(logged.calls() + 10);
        (void)(*db)->flush();
    }
    logged.crash(SimDisk::Crash::KeepAll);
    const auto log = *logged.contents(kDbPath + ".wal");
    ASSERT_TRUE(Wal::find_committed_wal(kDbPath, logged).value());

    // 400 rounds in every test run; TIVRA_FUZZ_ROUNDS asks for a longer run by hand.
    const char* asked = std::getenv("TIVRA_FUZZ_ROUNDS");
    const int rounds = asked != nullptr ? std::max(400, std::atoi(asked)) : 400;
    std::mt19937 rng(2024);
    int opened = 0;
    for (int round = 0; round < rounds; ++round) {
        const bool in_log = round % 4 == 3;
        SimDisk disk = in_log ? logged : base;
        auto bytes = in_log ? log : image;
        const int flips = 1 + static_cast<int>(rng() % 12);
        for (int f = 0; f < flips; ++f) {
            size_t at;
            const uint32_t where = rng() % 4;
            if (where == 0) {
                at = rng() % 96;  // header fields
            } else if (where == 1) {
                at = (rng() % (bytes.size() / kPageSize)) * kPageSize + rng() % 40;  // page headers, links
            } else {
                at = rng() % bytes.size();
            }
            if (rng() % 3 == 0) {
                bytes[at] = static_cast<uint8_t>(rng());
            } else {
                bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            }
        }
        // Some flips keep a valid checksum, so that the damage reaches the tree code; the header's
        // stamp is always made again (its check is tested on its own), so that damaged roots and
        // free ids reach the checks behind it.
        if (!in_log) restamp_header(bytes);
        if (!in_log && rng() % 2 == 0) {
            for (size_t id = 1; id < bytes.size() / kPageSize; ++id) stamp_crc(bytes.data() + id * kPageSize);
        }
        disk.set_contents(in_log ? kDbPath + ".wal" : kDbPath, bytes);
        auto db = Database::open(kDbPath, false, disk);
        if (!db) {
            EXPECT_TRUE(db.error().is(ErrorCode::IoError) || db.error().is(ErrorCode::Corrupted))
                << db.error().message;
            continue;
        }
        ++opened;
        exercise(**db);
    }
    // Enough rounds reach the trees. A damaged root, or any damage inside a committed log's
    // entries, fails the open itself, so about a third of the rounds open.
    EXPECT_GT(opened, rounds / 4);
}

// A log whose entries carry valid checksums but name pages far past the database would make the
// file terabytes long (or fail every open). A flush logs the pages past the end of the file
// without gaps, so a real log never reaches the file's page count plus its entry count; a log
// that skips a page past the end, or reaches the bound or beyond, is refused before anything is
// applied, and both file and log are kept as they were: the log is never deleted. With it moved
// aside the database opens as its file holds. Real files, so that a regression shows as a file
// size, not a test crash.
TEST(HostileFiles, ALogReachingPastTheDatabaseIsRefusedAndKept) {
    TempDir dir;
    const auto path = file_in(dir, "doc.vrld");
    TreeContents before;
    {
        auto db = Database::create(path, false);
        ASSERT_TRUE(db);
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE((*db)->content_tree()->insert(span(key_n(i)), span(std::string(900, 'v'))));
        ASSERT_TRUE((*db)->flush());
        before = dump_tree(*(*db)->content_tree());
    }
    const std::vector<uint8_t> original = read_all(path);
    const uint64_t pages = original.size() / kPageSize;
    const std::vector<uint8_t> header(original.begin(), original.begin() + kPageSize);
    auto page_at = [](uint64_t id) {
        Page page;
        page.header.page_id = id;
        page.header.type = kPageTypeLeaf;
        std::vector<uint8_t> image(kPageSize);
        page.serialize(image.data());
        stamp_crc(image.data());
        return image;
    };
    // Each log holds a new page just past the end, the page under test and the header: three
    // entries, so a real flush reaches pages + 1 at most and the bound is pages + 3.
    const uint64_t bound = pages + 3;
    struct Case {
        const char* what;
        uint64_t id;
        bool broken_checksum;
        bool applied;
    } cases[] = {
        {"the next page past the end", pages + 1, false, true},
        {"a page skipped past the end, inside the bound", bound - 1, false, false},
        {"exactly at the bound", bound, false, false},
        {"one past the bound", bound + 1, false, false},
        {"8 TiB into the file", uint64_t(1) << 31, false, false},
        {"past what the file system allows", uint64_t(1) << 40, false, false},
        {"far away with a broken checksum", uint64_t(1) << 40, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_all(path, original);
        auto far = page_at(c.id);
        if (c.broken_checksum) far[100] ^= 1;
        {
            Wal wal;
            ASSERT_TRUE(wal.create(path));
            ASSERT_TRUE(wal.write({{pages, page_at(pages)}, {c.id, far}, {0, header}}));
            wal.release();
        }
        ASSERT_TRUE(Wal::find_committed_wal(path).value());
        const std::vector<uint8_t> log = read_all(Wal::log_path(path));
        auto db = Database::open(path, false);
        if (!c.applied) {
            ASSERT_FALSE(db);
            EXPECT_EQ(db.error().code, ErrorCode::Corrupted);
            EXPECT_EQ(db.error().message, Wal::log_path(path).string() + ": Corrupted log");
            EXPECT_EQ(read_all(Wal::log_path(path)), log);
            EXPECT_EQ(read_all(path), original);
            std::filesystem::rename(Wal::log_path(path), file_in(dir, "aside.wal"));
            auto aside = Database::open(path, false);
            ASSERT_TRUE(aside) << aside.error().message;
            EXPECT_EQ(dump_tree(*(*aside)->content_tree()), before);
            aside->reset();
            EXPECT_EQ(read_all(path), original);
            continue;
        }
        ASSERT_TRUE(db) << db.error().message;
        EXPECT_FALSE(std::filesystem::exists(Wal::log_path(path)));
        ASSERT_EQ(std::filesystem::file_size(path), (c.id + 1) * kPageSize);
        EXPECT_EQ(dump_tree(*(*db)->content_tree()), before);
        EXPECT_EQ(check_database(**db), std::vector<std::string>{});
    }
}

// A tree page whose content breaks the node rules but whose checksum is valid (a page from a
// stale log of an earlier file of the same name, a copied page): its entry count raised past
// its real entries (the bytes after them decode as empty, out-of-order keys), or keys out of
// order. Reading it gives Corrupted wherever it is read, and inserts, a flush and a reopen keep
// every record that lies elsewhere: no check aborts, no node is written from the damaged page.
TEST(HostileFiles, StampedPagesBreakingTheNodeRulesAreCorruptedNotUsed) {
    auto value = [](int i) { return std::string(100, static_cast<char>('a' + i % 26)); };
    SimDisk built;
    {
        auto db = Database::create(kDbPath, false, built);
        ASSERT_TRUE(db);
        for (int i = 0; i < 300; ++i)
            ASSERT_TRUE((*db)->content_tree()->insert(span(key_n(i)), span(value(i))));
        ASSERT_TRUE((*db)->flush());
    }
    const auto good = *built.contents(kDbPath);
    const uint64_t root = load_u64(good.data() + 28);
    ASSERT_EQ(load_u16(good.data() + root * kPageSize + 8), kPageTypeInternal);
    const uint64_t leaf = load_u64(good.data() + root * kPageSize + 24);  // the first leaf
    const uint8_t* leaf_image = good.data() + leaf * kPageSize;
    ASSERT_EQ(load_u16(leaf_image + 8), kPageTypeLeaf);
    const uint16_t entries = load_u16(leaf_image + 10);
    ASSERT_GE(entries, 3);
    // The first leaf's keys, which the damage may take with it.
    std::vector<std::string> on_leaf;
    for (int i = 0; i < entries; ++i) on_leaf.push_back(key_n(i));

    struct Case {
        const char* name;
        uint64_t page;
        std::function<void(uint8_t*)> damage;
        bool page_refused = true;  // the page itself breaks the rules
    } cases[] = {
        {"leaf count raised", leaf, [](uint8_t* p) { store_u16(p + 10, static_cast<uint16_t>(load_u16(p + 10) + 37)); }},
        {"leaf count at its maximum", leaf, [](uint8_t* p) { store_u16(p + 10, 0xFFFF); }},
        {"leaf keys out of order", leaf,
         [](uint8_t* p) {
             // Keys are "k0000", "k0001", ...: the first key's last digit made 9.
             p[32 + 2 + 4] = '9';
         }},
        {"root count raised", root, [](uint8_t* p) { store_u16(p + 10, static_cast<uint16_t>(load_u16(p + 10) + 5)); }},
        {"root keys out of order", root,
         [](uint8_t* p) {
             // The first separator made greater than the second.
             p[24 + 10 + 1] = 'z';
         }},
        {"leaf's last key equal to its parent's bound", leaf,
         [](uint8_t* p) {
             // The leaf stays in order, the tree does not: its last key becomes the first key of
             // the next leaf, which is also the separator between the two. A split that sends
             // it up would put a separator beside an equal one.
             size_t pos = 32;
             for (uint16_t i = 0; i + 1 < load_u16(p + 10); ++i)
                 pos += 4 + load_u16(p + pos) + load_u16(p + pos + 2 + load_u16(p + pos));
             const std::string next = key_n(load_u16(p + 10));
             std::memcpy(p + pos + 2, next.data(), next.size());
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDisk disk = built;
        auto bytes = good;
        c.damage(bytes.data() + c.page * kPageSize);
        stamp_crc(bytes.data() + c.page * kPageSize);
        disk.set_contents(kDbPath, bytes);

        for (int round = 0; round < 2; ++round) {
            auto db = Database::open(kDbPath, false, disk);
            ASSERT_TRUE(db) << db.error().message;
            BTree& tree = *(*db)->content_tree();
            if (round == 0 && c.page_refused) {
                auto got = tree.get(span(c.page == leaf ? key_n(0) : key_n(150)));
                EXPECT_FALSE(got);
                if (!got) {
                    EXPECT_EQ(got.error().code, ErrorCode::Corrupted);
                    EXPECT_EQ(got.error().message, kDbPath + ": Corrupted tree page");
                }
            }
            if (round == 0) {
                // An entry as large as a leaf allows, just below the first leaf's last key, splits
                // that leaf in three, and the last part's first key goes up as a separator.
                Status big = tree.insert(span(key_n(entries - 1)), span(std::string(4051, 'b')));
                if (!big) {
                    EXPECT_TRUE(big.error().is(ErrorCode::Corrupted) || big.error().is(ErrorCode::AlreadyExists))
                        << big.error().message;
                }
                // Inserts that reach the damaged page fail with Corrupted; others succeed.
                for (int i = 0; i < 40; ++i) {
                    Status s = tree.insert(span(key_n(i) + "x"), span(value(i)));
                    if (!s) {
                        EXPECT_EQ(s.error().code, ErrorCode::Corrupted) << s.error().message;
                    }
                    Status t = tree.insert(span(key_n(i * 7) + "y"), span(value(i)));
                    if (!t) {
                        EXPECT_EQ(t.error().code, ErrorCode::Corrupted) << t.error().message;
                    }
                }
                ASSERT_TRUE((*db)->flush());
            }
            // Every record gives its value, or Corrupted when its way leads through the damage;
            // none is lost or changed.
            for (int i = 0; i < 300; ++i) {
                if (!c.page_refused && i + 1 == entries) continue;  // the key the damage changed
                auto got = tree.get(span(key_n(i)));
                if (got) {
                    EXPECT_EQ(str(*got), value(i)) << key_n(i);
                } else {
                    EXPECT_EQ(got.error().code, ErrorCode::Corrupted) << key_n(i) << ": " << got.error().message;
                    if (c.page == leaf) {
                        EXPECT_TRUE(std::find(on_leaf.begin(), on_leaf.end(), key_n(i)) != on_leaf.end()) << key_n(i);
                    }
                }
            }
        }
    }
}

// Every page of a file the engine wrote passes its checksum, and its header its stamp (the
// header image in a committed log too), whatever the engine did: inserts and removes that split
// and free pages, flushes, a rolled-back transaction that had allocated pages past the end, and a
// log replayed after a stop. So a failing checksum always means damage, and refusing such a page
// never refuses a good file.
TEST(HostileFiles, EveryPageOfAFileTheEngineWrotePassesItsChecksum) {
    auto expect_all_stamped = [](const SimDisk& disk, const std::string& when) {
        const auto bytes = *SimDisk(disk).contents(kDbPath);
        ASSERT_EQ(bytes.size() % kPageSize, 0u) << when;
        std::vector<size_t> failing;
        if (header_page_stamp(bytes.data()) != HeaderStamp::Valid) failing.push_back(0);
        for (size_t id = 1; id < bytes.size() / kPageSize; ++id)
            if (!verify_crc(bytes.data() + id * kPageSize)) failing.push_back(id);
        EXPECT_EQ(failing, std::vector<size_t>{}) << when << ", of " << bytes.size() / kPageSize << " pages";
    };
    auto value = [](int i, char c) { return std::string(40 + (i * 37) % 900, c); };
    std::map<std::string, std::string> model;
    SimDisk disk;
    {
        auto db = Database::create(kDbPath, false, disk);
        ASSERT_TRUE(db);
        expect_all_stamped(disk, "created");
        for (int i = 0; i < 1500; ++i) {
            ASSERT_TRUE((*db)->content_tree()->insert(span(key_n(i, 6)), span(value(i, 'a'))));
            ASSERT_TRUE((*db)->style_tree()->insert(span(key_n(i, 6)), span(value(i + 1, 's'))));
            model[key_n(i, 6)] = value(i, 'a');
        }
        // Every third key, and all of a stretch, so that leaves empty and pages are freed.
        for (int i = 0; i < 1500; ++i) {
            if (i % 3 != 0 && (i < 400 || i >= 1000)) continue;
            ASSERT_TRUE((*db)->content_tree()->remove(span(key_n(i, 6))));
            ASSERT_TRUE((*db)->style_tree()->remove(span(key_n(i, 6))));
            model.erase(key_n(i, 6));
        }
        ASSERT_TRUE((*db)->flush());
        expect_all_stamped(disk, "inserts, removes, flush");
        ASSERT_FALSE((*db)->page_cache()->free_pages().empty());

        // A transaction that takes the free pages and allocates past the end, rolled back.
        (*db)->begin();
        for (int i = 0; i < 3000; ++i)
            ASSERT_TRUE((*db)->event_tree()->insert(span(key_n(i, 6)), span(value(i, 'e'))));
        (*db)->rollback();
        ASSERT_TRUE((*db)->content_tree()->insert(span("after"), span("rollback")));
        model["after"] = "rollback";
        ASSERT_TRUE((*db)->flush());
        expect_all_stamped(disk, "rolled back, flushed");
    }
    expect_all_stamped(disk, "closed");
    {
        // A flush stopped after its log was committed, then replayed by the next open.
        auto db = Database::open(kDbPath, false, disk);
        ASSERT_TRUE(db);
        for (int i = 1500; i < 1800; ++i) {
            ASSERT_TRUE((*db)->content_tree()->insert(span(key_n(i, 6)), span(value(i, 'r'))));
            model[key_n(i, 6)] = value(i, 'r');
        }
        const uint64_t before = disk.calls();
        disk.stop_at(before + 10);
        EXPECT_FALSE((*db)->flush());
    }
    disk.crash(SimDisk::Crash::KeepAll);
    ASSERT_TRUE(Wal::find_committed_wal(kDbPath, disk).value());
    {
        // The log's last entry is the header image, stamped like the header in the file.
        const auto log = *disk.contents(kDbPath + ".wal");
        ASSERT_EQ(log.size(), kWalHeaderSize + load_u32(log.data() + 4) * kWalEntrySize);
        const uint8_t* last = log.data() + log.size() - kWalEntrySize;
        EXPECT_EQ(load_u64(last), 0u);
        EXPECT_EQ(header_page_stamp(last + 8), HeaderStamp::Valid);
    }
    auto db = Database::open(kDbPath, false, disk);
    ASSERT_TRUE(db) << db.error().message;
    expect_all_stamped(disk, "log replayed");
    const TreeContents stored = dump_tree(*(*db)->content_tree());
    EXPECT_EQ(stored, TreeContents(model.begin(), model.end()));
    EXPECT_EQ(check_database(**db), std::vector<std::string>{});
}

// The database on which the damage tests below work: 300 records of 50 to 149 bytes under
// "k000000".."k000299" in the content tree (a root over leaves), flushed; another tree beside it.
struct ThreeHundred {
    SimDisk disk;
    std::vector<uint8_t> image;
    uint64_t root = 0;
    std::vector<uint64_t> leaves;  // in chain order
    static std::string value(int i) { return std::string(50 + i % 100, static_cast<char>('a' + i % 26)); }

    ThreeHundred() {
        {
            auto db = Database::create(kDbPath, false, disk);
            for (int i = 0; i < 300; ++i) (void)(*db)->content_tree()->insert(span(key_n(i, 7)), span(value(i)));
            for (int i = 0; i < 100; ++i)
                (void)(*db)->style_tree()->insert(span(key_n(i, 7)), span(std::string(200, 's')));
            (void)(*db)->flush();
        }
        image = *disk.contents(kDbPath);
        root = load_u64(image.data() + 28);
        for (uint64_t id = load_u64(image.data() + root * kPageSize + kInternalEntriesStart); id != 0;
             id = load_u64(image.data() + id * kPageSize + 16))
            leaves.push_back(id);
    }
    uint8_t* page(std::vector<uint8_t>& bytes, uint64_t id) const { return bytes.data() + id * kPageSize; }
};

// A page whose checksum fails is "Corrupted page" (code 2) wherever it is read, never data: a
// lookup, a scan, a count, the figures, and a change that reaches it. Keys elsewhere read as
// stored; none reads as missing or changed; and nothing the damaged page said reaches the file.
TEST(HostileFiles, APageFailingItsChecksumIsCorruptedWhereverItIsRead) {
    const ThreeHundred base;
    ASSERT_EQ(load_u16(base.image.data() + base.root * kPageSize + 8), kPageTypeInternal);
    ASSERT_GE(base.leaves.size(), 4u);
    const uint64_t second = base.leaves[1];
    struct Case {
        const char* name;
        uint64_t page;
        std::function<void(uint8_t*)> damage;
    } cases[] = {
        {"the second leaf's next link cut", second, [](uint8_t* p) { store_u64(p + 16, 0); }},
        {"a byte of an entry in the second leaf", second, [](uint8_t* p) { p[200] ^= 0x20; }},
        {"the second leaf's stored checksum", second, [](uint8_t* p) { p[4094] ^= 0x01; }},
        {"the first leaf's count", base.leaves[0], [](uint8_t* p) { store_u16(p + 10, 1); }},
        {"the root's rightmost child", base.root, [&](uint8_t* p) { store_u64(p + 16, base.leaves[0]); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDisk disk = base.disk;
        auto bytes = base.image;
        c.damage(bytes.data() + c.page * kPageSize);
        disk.set_contents(kDbPath, bytes);
        auto expect_corrupted_page = [](const Error& e, const std::string& what) {
            EXPECT_EQ(e.code, ErrorCode::Corrupted) << what << ": " << e.message;
            EXPECT_EQ(e.message, kDbPath + ": Corrupted page") << what;
        };
        for (int round = 0; round < 2; ++round) {
            auto db = Database::open(kDbPath, false, disk);
            ASSERT_TRUE(db) << db.error().message;
            BTree& tree = *(*db)->content_tree();
            int refused = 0;
            for (int i = 0; i < 300; ++i) {
                auto got = tree.get(span(key_n(i, 7)));
                if (got) {
                    EXPECT_EQ(str(*got), ThreeHundred::value(i)) << i;
                } else {
                    expect_corrupted_page(got.error(), key_n(i, 7));
                    ++refused;
                }
            }
            EXPECT_GT(refused, 0);
            auto all = tree.range(span(""), span("\xff"));
            ASSERT_FALSE(all) << all->size() << " entries";
            expect_corrupted_page(all.error(), "range");
            auto count = tree.count();
            ASSERT_FALSE(count) << *count;
            expect_corrupted_page(count.error(), "count");
            auto stats = tree.stats();
            ASSERT_FALSE(stats) << stats->entries;
            expect_corrupted_page(stats.error(), "stats");
            // The other tree is whole.
            EXPECT_EQ(*(*db)->style_tree()->count(), 100u);
            if (round == 0) {
                // Changes that reach the page fail; the others go in; the flush writes them.
                for (int i = 0; i < 300; ++i) {
                    Status s = tree.insert(span(key_n(i, 7) + "x"), span("new"));
                    if (!s) expect_corrupted_page(s.error(), "insert " + key_n(i, 7));
                }
                ASSERT_TRUE((*db)->flush());
            }
        }
        // The damaged page was never written back, so restoring its bytes restores every record.
        auto after = *disk.contents(kDbPath);
        EXPECT_TRUE(std::equal(bytes.begin() + c.page * kPageSize, bytes.begin() + (c.page + 1) * kPageSize,
                               after.begin() + c.page * kPageSize));
    }
}

// Scans fail rather than shrink: a leaf they cannot read, or a chain that stops or turns where
// the tree says it goes on (damage with a valid checksum), fails range, count and stats with an
// error, instead of handing back the entries before it as the whole answer; a tree whose first
// leaf cannot be read is not counted as empty.
TEST(HostileFiles, ScansFailRatherThanShrink) {
    const ThreeHundred base;
    const auto& leaves = base.leaves;
    ASSERT_GE(leaves.size(), 4u);
    struct Case {
        const char* name;
        uint64_t page;
        std::function<void(uint8_t*)> damage;
        bool restamp;
        bool stats_fail;  // stats visits pages by the tree, not by the chain
    } cases[] = {
        {"first leaf unreadable", leaves[0], [](uint8_t* p) { p[300] ^= 1; }, false, true},
        {"a middle leaf unreadable", leaves[2], [](uint8_t* p) { p[300] ^= 1; }, false, true},
        {"the last leaf unreadable", leaves.back(), [](uint8_t* p) { p[100] ^= 1; }, false, true},
        {"second leaf's link cut, restamped", leaves[1], [](uint8_t* p) { store_u64(p + 16, 0); }, true, false},
        {"a middle leaf emptied, restamped", leaves[2], [](uint8_t* p) { store_u16(p + 10, 0); }, true, false},
        {"link skipping a leaf, restamped", leaves[1], [&](uint8_t* p) { store_u64(p + 16, leaves[3]); }, true,
         false},
        {"link turned back to the first leaf, restamped", leaves[1],
         [&](uint8_t* p) { store_u64(p + 16, leaves[0]); }, true, false},
        {"link past the end, restamped", leaves[1],
         [&](uint8_t* p) { store_u64(p + 16, base.image.size() / kPageSize + 2); }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDisk disk = base.disk;
        auto bytes = base.image;
        c.damage(bytes.data() + c.page * kPageSize);
        if (c.restamp) stamp_crc(bytes.data() + c.page * kPageSize);
        disk.set_contents(kDbPath, bytes);
        auto db = Database::open(kDbPath, false, disk);
        ASSERT_TRUE(db) << db.error().message;
        BTree& tree = *(*db)->content_tree();
        auto all = tree.range(span(key_n(0, 7)), span(key_n(299, 7)));
        ASSERT_FALSE(all) << all->size() << " of 300";
        EXPECT_EQ(all.error().code, ErrorCode::Corrupted) << all.error().message;
        // A range that starts past the damage and ends at the tree's end passes the same chain.
        auto tail = tree.range(span(key_n(250, 7)), span("\xff"));
        if (tail) {
            EXPECT_EQ(tail->size(), 50u);
        } else {
            EXPECT_EQ(tail.error().code, ErrorCode::Corrupted) << tail.error().message;
        }
        auto count = tree.count();
        ASSERT_FALSE(count) << *count << " of 300";
        EXPECT_EQ(count.error().code, ErrorCode::Corrupted) << count.error().message;
        auto stats = tree.stats();
        if (c.stats_fail) {
            ASSERT_FALSE(stats) << stats->entries << " of 300";
            EXPECT_EQ(stats.error().code, ErrorCode::Corrupted) << stats.error().message;
        } else if (stats) {
            EXPECT_LE(stats->entries, 300u);
        }
    }
}

// A page named twice (a child twice, a child of two trees, a child and a root, the root of two
// trees) fails the open with "Corrupted tree" (code 2): a write along one path would change a
// page that the other path owns, and records would go missing at the next flush. With a checksum
// that fails, the open may succeed, but every read through the damaged page is refused.
TEST(HostileFiles, APageNamedTwiceFailsTheOpen) {
    const ThreeHundred base;
    const uint64_t style_root = load_u64(base.image.data() + 36);
    ASSERT_EQ(load_u16(base.image.data() + base.root * kPageSize + 8), kPageTypeInternal);
    ASSERT_EQ(load_u16(base.image.data() + style_root * kPageSize + 8), kPageTypeInternal);
    const uint64_t style_first = load_u64(base.image.data() + style_root * kPageSize + kInternalEntriesStart);
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        bool restamp;
        bool open_fails;
    } cases[] = {
        {"root's first child copied over its rightmost child",
         [&](auto& b) { store_u64(b.data() + base.root * kPageSize + 16, base.leaves[0]); }, true, true},
        {"the same without a new checksum",
         [&](auto& b) { store_u64(b.data() + base.root * kPageSize + 16, base.leaves[0]); }, false, false},
        {"a leaf of the content tree named by the style tree",
         [&](auto& b) { store_u64(b.data() + style_root * kPageSize + kInternalEntriesStart, base.leaves[3]); },
         true, true},
        {"the style tree's root named as a content child",
         [&](auto& b) { store_u64(b.data() + base.root * kPageSize + 16, style_root); }, true, true},
        {"the content root named as a style child",
         [&](auto& b) { store_u64(b.data() + style_root * kPageSize + kInternalEntriesStart, base.root); }, true,
         true},
        {"one root for two trees", [&](auto& b) { store_u64(b.data() + 36, base.root); }, false, true},
        {"a style leaf named by both trees",
         [&](auto& b) { store_u64(b.data() + base.root * kPageSize + kInternalEntriesStart, style_first); }, true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDisk disk = base.disk;
        auto bytes = base.image;
        c.damage(bytes);
        restamp_header(bytes);
        if (c.restamp) {
            for (uint64_t id : {base.root, style_root}) stamp_crc(bytes.data() + id * kPageSize);
        }
        disk.set_contents(kDbPath, bytes);
        auto db = Database::open(kDbPath, false, disk);
        if (c.open_fails) {
            ASSERT_FALSE(db);
            EXPECT_EQ(db.error().code, ErrorCode::Corrupted);
            EXPECT_EQ(db.error().message, kDbPath + ": Corrupted tree");
            EXPECT_EQ(*disk.contents(kDbPath), bytes);  // nothing written
            continue;
        }
        ASSERT_TRUE(db) << db.error().message;
        std::unique_ptr<Database> opened = std::move(*db);
        // The open succeeded: then no record may go missing, now or after inserts and a flush.
        for (int round = 0; round < 2; ++round) {
            BTree& tree = *opened->content_tree();
            if (round == 0) {
                for (int i = 0; i < 300; ++i) {
                    Status s = tree.insert(span("n" + key_n(i, 6)), span("new"));
                    if (!s) {
                        EXPECT_EQ(s.error().code, ErrorCode::Corrupted) << s.error().message;
                    }
                }
                ASSERT_TRUE(opened->flush());
            }
            for (int i = 0; i < 300; ++i) {
                auto got = tree.get(span(key_n(i, 7)));
                if (got) {
                    EXPECT_EQ(str(*got), ThreeHundred::value(i));
                } else {
                    EXPECT_EQ(got.error().code, ErrorCode::Corrupted) << key_n(i, 7) << ": " << got.error().message;
                }
            }
            opened.reset();
            auto reopened = Database::open(kDbPath, false, disk);
            ASSERT_TRUE(reopened) << reopened.error().message;
            opened = std::move(*reopened);
        }
    }
}

// A log that looks valid (its header image has the magic and the page size) and points one tree's
// root into another tree: the open replays it and then finds the page named twice.
TEST(HostileFiles, APlantedLogPointingOneTreeIntoAnotherFailsTheOpen) {
    const ThreeHundred base;
    struct Case {
        const char* name;
        uint64_t style_root;
    } cases[] = {
        {"the style root at a content leaf", base.leaves[2]},
        {"the style root at the content root", base.root},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDisk disk = base.disk;
        std::vector<uint8_t> header(base.image.begin(), base.image.begin() + kPageSize);
        store_u64(header.data() + 36, c.style_root);
        restamp_header(header);
        {
            Wal wal(disk);
            ASSERT_TRUE(wal.create(kDbPath));
            ASSERT_TRUE(wal.write({{0, header}}));
            wal.release();
        }
        ASSERT_TRUE(Wal::find_committed_wal(kDbPath, disk).value());
        auto db = Database::open(kDbPath, false, disk);
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().code, ErrorCode::Corrupted);
        EXPECT_EQ(db.error().message, kDbPath + ": Corrupted tree");
    }
}

// --- page 0 ---------------------------------------------------------------------------------

// A database for the header sweeps, with pages of every kind below 256: a content tree of two
// levels with a third of its records removed (free pages, listed in the header), a style tree of
// three levels (long keys), an empty tree 3 and an event tree of one leaf.
struct HeaderSweepBase {
    SimDisk disk;
    std::vector<uint8_t> image;
    std::vector<TreeContents> trees;
    static std::string content_value(int i) {
        return std::string(50 + i % 100, static_cast<char>('a' + i % 26));
    }
    static std::string style_key(int i) { return key_n(i, 7) + std::string(1000, 's'); }

    HeaderSweepBase() {
        {
            auto db = Database::create(kDbPath, false, disk);
            for (int i = 0; i < 300; ++i)
                (void)(*db)->content_tree()->insert(span(key_n(i, 7)), span(content_value(i)));
            for (int i = 0; i < 40; ++i) (void)(*db)->style_tree()->insert(span(style_key(i)), span("v"));
            for (int i = 0; i < 40; ++i) (void)(*db)->event_tree()->insert(span(key_n(i, 7)), span("event"));
            for (int i = 100; i < 200; ++i) (void)(*db)->content_tree()->remove(span(key_n(i, 7)));
            (void)(*db)->flush();
            for (size_t t = 0; t < kTreeCount; ++t) trees.push_back(dump_tree(*(*db)->tree(t)));
        }
        image = *disk.contents(kDbPath);
    }
};

// What a damaged database gives: an error somewhere (at the open, or at a read) or, when every
// read succeeds, whether every tree holds what it held. Every tree is read by a scan, a count and
// a lookup of every key it held; then, when all is as before, records are added, flushed and the
// database opened again, and everything is read once more.
enum class Outcome { OpenFails, ReadFails, Identical, Silent };

Outcome read_back(SimDisk& disk, const std::vector<TreeContents>& expected, std::string& open_error) {
    for (int round = 0; round < 2; ++round) {
        auto db = Database::open(kDbPath, false, disk);
        if (!db) {
            EXPECT_EQ(db.error().code, ErrorCode::Corrupted) << db.error().message;
            open_error = db.error().message;
            return round == 0 ? Outcome::OpenFails : Outcome::ReadFails;
        }
        for (size_t t = 0; t < kTreeCount; ++t) {
            BTree& tree = *(*db)->tree(t);
            TreeContents want = expected[t];
            if (round == 1 && t == 0) {
                for (int i = 0; i < 60; ++i) want["n" + key_n(i, 6)] = "new";
            }
            auto all = tree.range(span(""), span(std::string(800, '\xff')));
            if (!all && all.error().is(ErrorCode::NotFound)) all = std::vector<KeyValue>{};  // an empty tree
            auto count = tree.count();
            if (!all || !count) {
                open_error = !all ? all.error().message : count.error().message;
                return Outcome::ReadFails;
            }
            TreeContents got;
            for (const KeyValue& kv : *all) got[str(kv.key)] = str(kv.value);
            if (got != want || *count != want.size()) return Outcome::Silent;
            size_t n = 0;
            for (const auto& [key, value] : want) {
                if (n++ % 4 != 0 && n != want.size()) continue;  // every fourth key, and the last
                auto one = tree.get(span(key));
                if (!one) {
                    open_error = "tree " + std::to_string(t) + " round " + std::to_string(round) + ": " +
                                 one.error().message;
                    return one.error().is(ErrorCode::NotFound) ? Outcome::Silent : Outcome::ReadFails;
                }
                if (str(*one) != value) return Outcome::Silent;
            }
        }
        if (round == 0) {
            for (int i = 0; i < 60; ++i) {
                Status inserted = (*db)->content_tree()->insert(span("n" + key_n(i, 6)), span("new"));
                if (!inserted) {
                    open_error = inserted.error().message;
                    return Outcome::ReadFails;
                }
            }
            if (Status flushed = (*db)->flush(); !flushed) {
                open_error = flushed.error().message;
                return Outcome::ReadFails;
            }
        }
    }
    return Outcome::Identical;
}

// With the stamp every one of them fails the open ("Corrupted page"); without it (a file from
// before the stamp) the checks on the trees' shape catch what they can, and the rest is either
// harmless or a root moved where the tree it lands in is whole: counted and named below.
TEST(HeaderDamage, EveryBitAndRootOfTheHeaderIsAnErrorOrHarmless) {
    const HeaderSweepBase base;
    const uint64_t pages = base.image.size() / kPageSize;
    ASSERT_LT(pages, 256u);
    ASSERT_EQ(base.trees[3].size(), 0u);
    ASSERT_GT(load_u32(base.image.data() + 84), 1u);  // free ids listed
    {
        SimDisk disk = base.disk;
        std::string error;
        ASSERT_EQ(read_back(disk, base.trees, error), Outcome::Identical) << "[" << error << "]";
    }
    const std::vector<HeaderDamage> damages = header_damages(base.image);
    std::map<std::string, int> older_counts;
    std::vector<std::string> older_silent;
    for (const bool stamped : {true, false}) {
        auto bytes = base.image;
        if (!stamped) unstamp_header(bytes);
        // One disk for all cases, its file replaced each time (quicker than a disk per case).
        SimDisk disk;
        for (const HeaderDamage& d : damages) {
            SCOPED_TRACE((stamped ? "stamped, " : "older, ") + d.name);
            ASSERT_FALSE(disk.exists(kDbPath + ".wal"));
            const uint8_t kept = bytes[d.offset];
            bytes[d.offset] = d.value;
            disk.set_contents(kDbPath, bytes);
            std::string error;
            const Outcome outcome = read_back(disk, base.trees, error);
            if (stamped) {
                EXPECT_EQ(outcome, Outcome::OpenFails);
                EXPECT_EQ(error, kDbPath + ": Corrupted page");
                EXPECT_EQ(*disk.contents(kDbPath), bytes);
            }
            const bool emptied = a_root_was_emptied(base.image.data(), bytes.data());
            bytes[d.offset] = kept;
            if (stamped) continue;
            switch (outcome) {
                case Outcome::OpenFails:
                    ++older_counts["open fails: " + error];
                    break;
                case Outcome::ReadFails:
                    ++older_counts["a read fails"];
                    break;
                case Outcome::Identical:
                    ++older_counts["identical"];
                    break;
                case Outcome::Silent: {
                    ++older_counts["silent"];
                    older_silent.push_back(d.name);
                    // What no check without the stamp can catch: a root set to 0 makes its tree
                    // empty, and an empty tree has no pages to look at.
                    EXPECT_TRUE(emptied) << "silent";
                    break;
                }
            }
        }
    }
    report_older_file_sweep("header damage of a database of " + std::to_string(pages) +
                                " pages without the stamp, " + std::to_string(damages.size()) + " cases:",
                            older_counts, older_silent);
}

// A root at or past the end of the file (it would let one tree's writes land in another once
// the file grows there), or one moved inside a tree (onto a leaf, or onto an internal page below
// the root), fails the open with "Corrupted tree" and nothing is written. Files without the
// stamp, where nothing else vouches for the roots.
TEST(HeaderDamage, ARootPastTheEndOrInsideATreeFailsTheOpen) {
    const HeaderSweepBase base;
    const auto& image = base.image;
    const uint64_t pages = image.size() / kPageSize;
    auto page = [&](uint64_t id) { return image.data() + id * kPageSize; };
    const uint64_t content_root = load_u64(image.data() + 28);
    const uint64_t style_root = load_u64(image.data() + 36);
    ASSERT_EQ(load_u16(page(content_root) + 8), kPageTypeInternal);
    std::vector<uint64_t> leaves;  // of the content tree, in chain order
    for (uint64_t id = load_u64(page(content_root) + kInternalEntriesStart); id != 0;
         id = load_u64(page(id) + 16))
        leaves.push_back(id);
    ASSERT_GE(leaves.size(), 3u);
    // The style tree has internal pages below its root: its first and its rightmost child.
    const uint64_t style_first = load_u64(page(style_root) + kInternalEntriesStart);
    const uint64_t style_last = load_u64(page(style_root) + 16);
    ASSERT_EQ(load_u16(page(style_first) + 8), kPageTypeInternal);
    ASSERT_EQ(load_u16(page(style_last) + 8), kPageTypeInternal);
    struct Case {
        const char* name;
        size_t tree;
        uint64_t root;
    } cases[] = {
        {"the empty tree's root at the end of the file", 3, pages},
        {"the style root past the end", 1, pages + 13},
        {"the event root 8 TiB away", 4, uint64_t(1) << 31},
        {"the content root at its first leaf", 0, leaves.front()},
        {"the content root at a middle leaf", 0, leaves[leaves.size() / 2]},
        {"the content root at its last leaf", 0, leaves.back()},
        {"the style root at its first child", 1, style_first},
        {"the style root at its rightmost child", 1, style_last},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDisk disk = base.disk;
        auto bytes = image;
        unstamp_header(bytes);
        store_u64(bytes.data() + 28 + 8 * c.tree, c.root);
        disk.set_contents(kDbPath, bytes);
        auto db = Database::open(kDbPath, false, disk);
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().code, ErrorCode::Corrupted);
        EXPECT_EQ(db.error().message, kDbPath + ": Corrupted tree");
        const auto after = *disk.contents(kDbPath);
        ASSERT_EQ(after.size(), bytes.size());
        const auto differ = std::mismatch(after.begin(), after.end(), bytes.begin());
        EXPECT_TRUE(differ.first == after.end()) << "first change at byte " << (differ.first - after.begin());
    }
}

// The depth of a tree is learned from its leftmost and its rightmost path. When they disagree
// (here the style root's rightmost child is replaced by a new empty leaf, so the right-hand
// subtree hangs nowhere), the open still succeeds: every page that was read is sound and reading
// the damaged part reports it. But the list of pages the trees use may miss some, so no free id
// of the header is handed out (one could name a live page).
TEST(HeaderDamage, PathsOfTwoDepthsLeaveThePageListIncomplete) {
    const HeaderSweepBase base;
    auto bytes = base.image;
    const uint64_t pages = bytes.size() / kPageSize;
    const uint64_t style_root = load_u64(bytes.data() + 36);
    Page leaf;
    leaf.header.page_id = pages;
    leaf.header.type = kPageTypeLeaf;
    bytes.resize((pages + 1) * kPageSize);
    leaf.serialize(bytes.data() + pages * kPageSize);
    stamp_crc(bytes.data() + pages * kPageSize);
    store_u64(bytes.data() + style_root * kPageSize + 16, pages);  // the rightmost child
    stamp_crc(bytes.data() + style_root * kPageSize);
    auto walk = [](SimDisk& disk) {
        File file(disk);
        EXPECT_TRUE(file.open(kDbPath, false));
        PageCache cache(&file, kCachePages);
        cache.set_page_check(node_page_sound);
        const auto image = *disk.contents(kDbPath);
        uint64_t roots[kTreeCount];
        for (size_t t = 0; t < kTreeCount; ++t) roots[t] = load_u64(image.data() + 28 + 8 * t);
        return walk_tree_pages(cache, roots, kTreeCount, image.size() / kPageSize);
    };
    {
        SimDisk sound = base.disk;
        auto walked = walk(sound);
        ASSERT_TRUE(walked) << walked.error().message;
        EXPECT_TRUE(walked->complete);
        EXPECT_TRUE(std::is_sorted(walked->children.begin(), walked->children.end()));
        EXPECT_FALSE(walked->is_child(style_root));
        EXPECT_TRUE(walked->is_child(load_u64(base.image.data() + style_root * kPageSize + 16)));
    }
    SimDisk disk = base.disk;
    disk.set_contents(kDbPath, bytes);
    auto walked = walk(disk);
    ASSERT_TRUE(walked) << walked.error().message;
    EXPECT_FALSE(walked->complete);

    auto db = Database::open(kDbPath, false, disk);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ((*db)->page_cache()->free_pages(), std::vector<uint64_t>{});
    auto all = (*db)->style_tree()->range(span(""), span(std::string(800, '\xff')));
    ASSERT_FALSE(all) << all->size();
    EXPECT_EQ(all.error().code, ErrorCode::Corrupted);
    EXPECT_EQ(dump_tree(*(*db)->content_tree()), base.trees[0]);
}

// A file as it stood before a flush, with that flush's committed log beside it (the process
// stopped after the log's commit, before the writes in place). The intact log is replayed whole.
// One flipped bit in any entry (its id or its image), or the log cut anywhere inside its entries,
// and the log cannot be applied whole: the open fails with "Corrupted log" and leaves log and file
// as they are. Taking the log away opens the file as it was before the flush.
TEST(CommittedLog, ADamagedOrCutLogFailsTheOpenAndChangesNothing) {
    SimDisk disk;
    {
        auto db = Database::create(kDbPath, false, disk);
        for (int i = 0; i < 300; ++i)
            ASSERT_TRUE(
                (*db)->content_tree()->insert(span(key_n(i, 7)), span(std::string(50 + i % 100, 'v'))));
        ASSERT_TRUE((*db)->flush());
    }
    const auto before = *disk.contents(kDbPath);
    // The flush removes 180 records and adds 60; stopped after the log's commit.
    std::vector<uint8_t> log;
    for (uint64_t k = 1; log.empty(); ++k) {
        ASSERT_LT(k, 100u);
        SimDisk run = disk;
        {
            auto db = Database::open(kDbPath, false, run);
            ASSERT_TRUE(db);
            for (int i = 0; i < 180; ++i) ASSERT_TRUE((*db)->content_tree()->remove(span(key_n(i, 7))));
            for (int i = 0; i < 60; ++i)
                ASSERT_TRUE((*db)->content_tree()->insert(span("n" + key_n(i, 6)), span("new")));
            run.stop_at(run.calls() + k);
            (void)(*db)->flush();
        }
        run.crash(SimDisk::Crash::KeepAll);
        if (Wal::find_committed_wal(kDbPath, run).value() && *run.contents(kDbPath) == before)
            log = *run.contents(kDbPath + ".wal");
    }
    const uint32_t entries = load_u32(log.data() + 4);
    ASSERT_GE(entries, 3u);
    ASSERT_EQ(log.size(), kWalHeaderSize + entries * kWalEntrySize);

    auto count_after_open = [&](const std::vector<uint8_t>& with_log) -> Result<uint64_t> {
        SimDisk case_disk = disk;
        case_disk.set_contents(kDbPath, before);
        case_disk.set_contents(kDbPath + ".wal", with_log);
        auto db = Database::open(kDbPath, false, case_disk);
        if (!db) {
            EXPECT_EQ(*case_disk.contents(kDbPath), before);
            EXPECT_EQ(case_disk.contents(kDbPath + ".wal"), with_log);
            return Failure(db.error());
        }
        EXPECT_EQ(check_database(**db), std::vector<std::string>{});
        return (*db)->content_tree()->count();
    };
    auto whole = count_after_open(log);
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(*whole, 180u);

    std::vector<std::pair<std::string, std::vector<uint8_t>>> damaged;
    for (uint32_t e = 0; e < entries; ++e) {
        const size_t at = kWalHeaderSize + size_t(e) * kWalEntrySize;
        for (const size_t offset : {size_t(0), size_t(3), size_t(8), size_t(8 + 10), size_t(8 + 100),
                                    size_t(8 + 2000), size_t(8 + 4095)}) {
            auto bytes = log;
            bytes[at + offset] ^= 0x04;
            damaged.emplace_back(
                "entry " + std::to_string(e) + " byte " + std::to_string(offset) + " flipped", bytes);
        }
        for (const size_t cut : {size_t(1), size_t(8), size_t(9), size_t(2048), kWalEntrySize - 1}) {
            damaged.emplace_back("cut " + std::to_string(cut) + " bytes into entry " + std::to_string(e),
                                 std::vector<uint8_t>(log.begin(), log.begin() + at + cut));
        }
        if (e > 0) {
            damaged.emplace_back("cut before entry " + std::to_string(e),
                                 std::vector<uint8_t>(log.begin(), log.begin() + at));
        }
    }
    for (const auto& [name, bytes] : damaged) {
        SCOPED_TRACE(name);
        auto count = count_after_open(bytes);
        ASSERT_FALSE(count) << *count << " records";
        EXPECT_EQ(count.error().code, ErrorCode::Corrupted);
        EXPECT_EQ(count.error().message, kDbPath + ".wal: Corrupted log");
    }
    // Without the log, the file as it was before the flush.
    SimDisk without = disk;
    without.set_contents(kDbPath, before);
    auto db = Database::open(kDbPath, false, without);
    ASSERT_TRUE(db);
    EXPECT_EQ(*(*db)->content_tree()->count(), 300u);
}

}  // namespace
}  // namespace tivra::test
