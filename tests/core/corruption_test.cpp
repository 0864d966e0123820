// Damaged and hostile files: whatever the bytes of a ".vrld" or its ".wal", opening and using the
// database never crashes, hangs or grows without bound; it gives an error (IoError, Corrupted or NotFound)
// or a result. A bounded random bit-flip test over a real database image stands in for a fuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "core/database.h"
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
        logged.stop_at(logged.calls() + 9);
        (void)(*db)->flush();
    }
    logged.crash(SimDisk::Crash::KeepAll);
    const auto log = *logged.contents(kDbPath + ".wal");
    ASSERT_TRUE(Wal::has_committed_wal(kDbPath, logged));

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
        // Some flips keep a valid checksum, so that the damage reaches the tree code.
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
    EXPECT_GT(opened, rounds / 2);
}

// A log whose entries carry valid checksums but name pages far past the database would make the
// file terabytes long (or fail every open). Replay trusts only ids below the file's page count
// plus the log's entry count; a log reaching further is set aside whole and the database opens
// as its file holds. Real files, so that a regression shows as a file size, not a test crash.
TEST(HostileFiles, ALogReachingPastTheDatabaseIsSetAside) {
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
    // entries, so ids up to pages + 2 can belong to a real flush.
    const uint64_t bound = pages + 3;
    struct Case {
        const char* what;
        uint64_t id;
        bool broken_checksum;
        uint64_t pages_after;  // 0: the log is set aside and the file stays as it was
    } cases[] = {
        {"the last page a flush of three entries can reach", bound - 1, false, bound},
        {"exactly at the bound", bound, false, 0},
        {"one past the bound", bound + 1, false, 0},
        {"8 TiB into the file", uint64_t(1) << 31, false, 0},
        {"past what the file system allows", uint64_t(1) << 40, false, 0},
        {"far away with a broken checksum is only skipped", uint64_t(1) << 40, true, pages + 1},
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
        ASSERT_TRUE(Wal::has_committed_wal(path));
        auto db = Database::open(path, false);
        ASSERT_TRUE(db) << db.error().message;
        EXPECT_FALSE(std::filesystem::exists(Wal::log_path(path)));
        const uint64_t expected = c.pages_after != 0 ? c.pages_after : pages;
        ASSERT_EQ(std::filesystem::file_size(path), expected * kPageSize);
        EXPECT_EQ(dump_tree(*(*db)->content_tree()), before);
        EXPECT_EQ(check_database(**db), std::vector<std::string>{});
        if (c.pages_after == 0) {
            db->reset();
            EXPECT_EQ(read_all(path), original);
        }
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
                    EXPECT_EQ(got.error().message, "Corrupted tree page");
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

}  // namespace
}  // namespace tivra::test
