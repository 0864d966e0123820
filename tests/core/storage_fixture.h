// A database on a simulated disk, for tree and database tests that need no real files.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/database.h"
#include "core/page.h"
#include "tests/support/sim_disk.h"
#include "tests/support/storage_check.h"

namespace tivra::test {

inline const std::string kDbPath = "/data/test.vrld";

class SimDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override { create(); }

    void create() {
        db.reset();
        auto made = Database::create(kDbPath, false, disk);
        ASSERT_TRUE(made) << made.error().message;
        db = std::move(*made);
    }
    void reopen() {
        db.reset();
        auto opened = Database::open(kDbPath, false, disk);
        ASSERT_TRUE(opened) << opened.error().message;
        db = std::move(*opened);
    }

    BTree& tree() { return *db->content_tree(); }
    PageCache& cache() { return *db->page_cache(); }
    // A copy of a cached page (safe across later cache calls).
    Page page(uint64_t id) {
        auto p = cache().get_page(id);
        EXPECT_TRUE(p) << p.error().message;
        return p ? **p : Page{};
    }
    // The same, kept alive by the fixture, for the codec functions that take a pointer.
    const Page* pg(uint64_t id) { return &copies_.emplace_back(page(id)); }
    uint64_t root() const { return db->header().roots[0]; }
    void insert(const std::string& key, const std::string& value) {
        Status s = tree().insert(span(key), span(value));
        ASSERT_TRUE(s) << s.error().message;
    }
    std::vector<std::string> problems() { return check_database(*db, false); }

    std::deque<Page> copies_;
    SimDisk disk;
    std::unique_ptr<Database> db;
};

// The pages on one path down the content tree of three levels in the database file `file`:
// its root, the root's first child (an internal page), and that page's first child leaf, or its
// rightmost child leaf with `rightmost_leaf`. Each page's type is asserted on the way down.
struct ContentPath {
    uint64_t root = 0, internal = 0, leaf = 0;
};
inline void find_three_level_path(const std::vector<uint8_t>& file, bool rightmost_leaf, ContentPath& path) {
    auto page_at = [&](uint64_t id) { return file.data() + id * kPageSize; };
    path.root = load_u64(file.data() + 28);
    ASSERT_EQ(load_u16(page_at(path.root) + 8), kPageTypeInternal);
    path.internal = load_u64(page_at(path.root) + 24);  // the root's first child
    ASSERT_EQ(load_u16(page_at(path.internal) + 8), kPageTypeInternal);
    // An internal page holds its rightmost child at offset 16 and its first child at 24.
    path.leaf = load_u64(page_at(path.internal) + (rightmost_leaf ? 16 : 24));
    ASSERT_EQ(load_u16(page_at(path.leaf) + 8), kPageTypeLeaf);
}

// Keys of one byte-width order: "k000", "k001", ...
inline std::string key_n(int n, int width = 4) {
    std::string s = std::to_string(n);
    return "k" + std::string(width - 1 - std::min<int>(width - 1, static_cast<int>(s.size())), '0') + s;
}

}  // namespace tivra::test
