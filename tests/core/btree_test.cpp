#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <random>

#include "core/btree.h"
#include "tests/core/storage_fixture.h"

namespace tivra::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(std::initializer_list<int> v) {
    Bytes out;
    for (int b : v) out.push_back(static_cast<uint8_t>(b));
    return out;
}

TEST(CompareBytes, OrdersUnsignedWithPrefixFirst) {
    struct Case {
        Bytes a, b;
        int sign;
    };
    const Case cases[] = {
        {{}, bytes({0x61}), -1},
        {bytes({0x61, 0x62}), bytes({0x61, 0x62, 0x63}), -1},
        {bytes({0x61, 0x62, 0x63}), bytes({0x61, 0x62, 0x64}), -1},
        {bytes({0x61, 0x62, 0x63}), bytes({0x62}), -1},
        {bytes({0x7F}), bytes({0x80}), -1},
        {bytes({0x61, 0x62}), bytes({0x61, 0x62}), 0},
        {{}, {}, 0},
    };
    for (const Case& c : cases) {
        auto sign = [](int v) { return (v > 0) - (v < 0); };
        EXPECT_EQ(sign(compare_bytes(c.a, c.b)), c.sign);
        EXPECT_EQ(sign(compare_bytes(c.b, c.a)), -c.sign);
    }
}

TEST(NodeCodec, DamagedLeafDecodesOnlyTheEntriesThatFit) {
    Page page;
    page.header.type = kPageTypeLeaf;
    encode_leaf(&page, {{Bytes{'a'}, Bytes{'1'}}, {Bytes{'b'}, Bytes{'2'}}}, 0, 0);
    // A third entry whose key runs past byte 4091, while the count claims five.
    const size_t third = kLeafEntriesStart + 12;
    store_u16(page.at(third), 4050);
    page.header.count = 5;
    auto entries = decode_leaf(&page);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].first.data[0], 'b');
    EXPECT_EQ(leaf_used_bytes(&page), 16u + 12u);
}

// Room is counted to the last byte of the tree's area, for both page kinds.
TEST(NodeCodec, RoomEndsExactlyAtTheEndOfTheArea) {
    Page leaf;
    leaf.header.type = kPageTypeLeaf;
    encode_leaf(&leaf, {{Bytes(100, 'k'), Bytes(1000, 'v')}}, 0, 0);  // 1104 of 4060 bytes used
    Page internal;
    internal.header.type = kPageTypeInternal;
    encode_internal(&internal, {{7, Bytes(100, 'k')}}, 8);  // 110 of 4068 bytes used
    struct Case {
        const char* what;
        bool room;
        bool expected;
    };
    const Case cases[] = {
        {"leaf, the rest exactly", leaf_has_room(&leaf, 100, 4060 - 1104 - 4 - 100), true},
        {"leaf, one byte over", leaf_has_room(&leaf, 100, 4060 - 1104 - 4 - 100 + 1), false},
        {"internal, the rest exactly", internal_has_room(&internal, 4068 - 110 - 10), true},
        {"internal, one byte over", internal_has_room(&internal, 4068 - 110 - 10 + 1), false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.room, c.expected) << c.what;
}

class TreeTest : public SimDatabaseTest {};

TEST_F(TreeTest, FirstInsertCreatesTheRootLeafByteForByte) {
    insert("a", "xyz");
    ASSERT_EQ(root(), 1u);
    ASSERT_TRUE(db->flush());
    auto image = disk.contents(kDbPath).value();
    ASSERT_EQ(image.size(), 2 * kPageSize);
    const Bytes head(image.begin() + 4096, image.begin() + 4096 + 16);
    EXPECT_EQ(head, bytes({1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 0x18, 0, 0, 0}));
    EXPECT_TRUE(
        std::all_of(image.begin() + 4096 + 16, image.begin() + 4096 + 32, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(Bytes(image.begin() + 4096 + 32, image.begin() + 4096 + 40),
              bytes({1, 0, 0x61, 3, 0, 0x78, 0x79, 0x7A}));
    EXPECT_EQ(Bytes(image.begin() + 8188, image.begin() + 8192), bytes({0x6F, 0x1F, 0x2A, 0x96}));
    EXPECT_EQ(load_u64(image.data() + 28), 1u);
}

TEST_F(TreeTest, EmptyTreeAnswers) {
    EXPECT_TRUE(tree().empty());
    EXPECT_EQ(tree().get(span("a")).error().message, "Tree is empty");
    EXPECT_EQ(tree().seek(span("a")).error().message, "Tree is empty");
    EXPECT_EQ(tree().range(span("a"), span("z")).error().code, ErrorCode::NotFound);
    EXPECT_FALSE(tree().first()->valid());
    EXPECT_EQ(*tree().count(), 0u);
    TreeStats stats = *tree().stats();
    EXPECT_EQ(stats.depth, 0u);
    EXPECT_EQ(stats.entries + stats.leaf_pages + stats.internal_pages, 0u);
}

TEST_F(TreeTest, DuplicateKeyIsRefusedAndChangesNothing) {
    insert("k", "1");
    ASSERT_TRUE(db->flush());
    Status s = tree().insert(span("k"), span("2"));
    EXPECT_EQ(s.error().code, ErrorCode::AlreadyExists);
    EXPECT_EQ(s.error().message, "Key already exists");
    EXPECT_EQ(str(*tree().get(span("k"))), "1");
    EXPECT_EQ(cache().dirty_count(), 0u);
}

TEST_F(TreeTest, EntryLimitIs4056BytesOfKeyAndValue) {
    const std::string key = "keykey";
    Status too_big = tree().insert(span(key), span(std::string(4051, 'v')));
    EXPECT_EQ(too_big.error().code, ErrorCode::BufferTooSmall);
    EXPECT_EQ(too_big.error().message, "Key and value too large");
    EXPECT_TRUE(tree().empty());
    insert(key, std::string(4050, 'v'));
    EXPECT_EQ(page(root()).header.used, kNodeUsable);
    EXPECT_EQ(tree().update(span(key), span(std::string(4051, 'w'))).error().code, ErrorCode::BufferTooSmall);
    EXPECT_EQ(tree().get(span(key))->size(), 4050u);
}

TEST_F(TreeTest, LeafSplitsOnlyWhenTheEntryPassesByte4091) {
    // "a" takes 2005 bytes; "b" with 2050 value bytes brings the leaf to exactly 4076 used.
    for (size_t value_len : {2050u, 2051u}) {
        create();
        insert("a", std::string(2000, 'x'));
        insert("b", std::string(value_len, 'y'));
        const bool split = page(root()).header.type == kPageTypeInternal;
        EXPECT_EQ(split, value_len == 2051u) << value_len;
        EXPECT_EQ(*tree().count(), 2u);
    }
}

TEST_F(TreeTest, EqualEntriesSplitAtTheMiddle) {
    struct Case {
        size_t value_len;  // with a 4-byte key
        int entries;       // the last one overflows the leaf
        uint16_t left, right;
    };
    for (const Case& c : {Case{552, 8, 4, 4}, Case{492, 9, 4, 5}}) {
        create();
        for (int i = 0; i < c.entries; ++i) insert(key_n(i), std::string(c.value_len, 'v'));
        const Page r = page(root());
        ASSERT_EQ(r.header.type, kPageTypeInternal);
        auto sep = decode_internal(&r);
        ASSERT_EQ(sep.size(), 1u);
        const uint64_t left = sep[0].first, right = get_rightmost_child(&r);
        EXPECT_EQ(page(left).header.count, c.left);
        EXPECT_EQ(page(right).header.count, c.right);
        // The separator is the new leaf's first key, and looking it up lands there.
        EXPECT_EQ(std::string(sep[0].second.begin(), sep[0].second.end()), key_n(c.left));
        EXPECT_EQ(*tree().find_leaf(span(key_n(c.left))), right);
        EXPECT_EQ(*tree().find_leaf(span("a")), left);
        EXPECT_EQ(*tree().find_leaf(span("z")), right);
        // The chain: left <-> right, ends 0; the last leaf's split gave the new leaf next 0.
        EXPECT_EQ(get_next_leaf(pg(left)), right);
        EXPECT_EQ(get_prev_leaf(pg(right)), left);
        EXPECT_EQ(get_next_leaf(pg(right)), 0u);
        EXPECT_EQ(get_prev_leaf(pg(left)), 0u);
        EXPECT_EQ(tree().stats()->depth, 2u);
    }
}

TEST_F(TreeTest, SplitCutCountsBytesNotEntries) {
    insert("a", "");
    insert("b", "");
    insert("c", std::string(2020, 'c'));
    insert("d", std::string(2020, 'd'));
    ASSERT_EQ(page(root()).header.type, kPageTypeLeaf);  // 4060 bytes of entries: full
    insert("e", std::string(2020, 'e'));
    const Page r = page(root());
    auto sep = decode_internal(&r);
    ASSERT_EQ(sep.size(), 1u);
    auto left = decode_leaf(pg(sep[0].first));
    auto right = decode_leaf(pg(get_rightmost_child(&r)));
    ASSERT_EQ(left.size(), 3u);
    ASSERT_EQ(right.size(), 2u);
    EXPECT_EQ(right[0].first.data[0], 'd');
    EXPECT_TRUE(problems().empty());
}

TEST_F(TreeTest, LargeEntryBetweenTwoNeighboursSplitsInThree) {
    insert("a", std::string(1495, 'a'));
    insert("c", std::string(1495, 'c'));
    insert("b", std::string(2995, 'b'));
    const Page r = page(root());
    auto sep = decode_internal(&r);
    ASSERT_EQ(sep.size(), 2u);
    EXPECT_EQ(sep[0].second.data[0], 'b');
    EXPECT_EQ(sep[1].second.data[0], 'c');
    const uint64_t l = sep[0].first, m = sep[1].first, rr = get_rightmost_child(&r);
    for (auto [id, key] : {std::pair{l, 'a'}, std::pair{m, 'b'}, std::pair{rr, 'c'}}) {
        auto entries = decode_leaf(pg(id));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].first.data[0], key);
    }
    EXPECT_EQ(get_next_leaf(pg(l)), m);
    EXPECT_EQ(get_next_leaf(pg(m)), rr);
    EXPECT_EQ(get_prev_leaf(pg(rr)), m);
    EXPECT_EQ(get_prev_leaf(pg(m)), l);
    EXPECT_TRUE(problems().empty());
}

TEST_F(TreeTest, AscendingSeparatorsGoLastAndInternalSplitsMoveTheMiddleKeyUp) {
    // 1000-byte keys: two entries per leaf, four separators per internal page.
    auto big_key = [](int i) { return key_n(i, 5) + std::string(995, 'k'); };
    insert(big_key(0), std::string(1000, 'v'));
    insert(big_key(1), std::string(1000, 'v'));
    insert(big_key(2), std::string(1000, 'v'));
    insert(big_key(3), std::string(1000, 'v'));
    {
        // Two separators, each added after every key: the newest leaf is the rightmost child.
        const Page r = page(root());
        auto sep = decode_internal(&r);
        ASSERT_EQ(sep.size(), 2u);
        EXPECT_EQ(get_next_leaf(pg(sep[1].first)), get_rightmost_child(&r));
    }
    int n = 4;
    while (page(root()).header.type == kPageTypeInternal && decode_internal(pg(root())).size() <= 4 &&
           tree().stats()->depth == 2) {
        insert(big_key(n), std::string(1000, 'v'));
        ++n;
    }
    ASSERT_EQ(tree().stats()->depth, 3u);
    const Page r = page(root());
    auto up = decode_internal(&r);
    ASSERT_EQ(up.size(), 1u);
    const std::vector<uint8_t> middle(up[0].second.begin(), up[0].second.end());
    const Page left = page(up[0].first), right = page(get_rightmost_child(&r));
    for (const auto& [child, key] : decode_internal(&left)) EXPECT_LT(compare_bytes(key, middle), 0);
    for (const auto& [child, key] : decode_internal(&right)) EXPECT_GT(compare_bytes(key, middle), 0);
    // The middle key's child (keys below it) became the left half's rightmost child.
    auto below = decode_leaf(pg(get_rightmost_child(&left)));
    ASSERT_FALSE(below.empty());
    EXPECT_LT(compare_bytes(below.back().first, middle), 0);
    EXPECT_TRUE(problems().empty());
    for (int i = 0; i < n; ++i) EXPECT_TRUE(tree().get(span(big_key(i)))) << i;
}

TEST_F(TreeTest, InternalPageWithoutEntriesRoutesToItsRightmostChild) {
    uint64_t my_root = 0;
    BTree t(&cache(), &my_root);
    const uint64_t leaf = *cache().allocate_page(kPageTypeLeaf);
    encode_leaf(*cache().get_page_mut(leaf), {{Bytes{'m'}, Bytes{'1'}}}, 0, 0);
    const uint64_t inner = *cache().allocate_page(kPageTypeInternal);
    encode_internal(*cache().get_page_mut(inner), {}, leaf);
    my_root = inner;
    EXPECT_EQ(*t.find_leaf(span("a")), leaf);
    EXPECT_EQ(t.first()->page_id, leaf);
    EXPECT_EQ(str(*t.get(span("m"))), "1");
    TreeStats stats = *t.stats();
    EXPECT_EQ(stats.depth, 2u);
    EXPECT_EQ(stats.internal_pages, 1u);
    EXPECT_EQ(stats.entries, 1u);
}

// A three-leaf tree: keys k0000..k0011 with 552-byte values (seven per leaf before a split).
class ChainTest : public SimDatabaseTest {
protected:
    void SetUp() override {
        SimDatabaseTest::SetUp();
        for (int i = 0; i < 12; ++i) insert(key_n(i), std::string(552, 'a' + i));
        auto stats = *tree().stats();
        ASSERT_EQ(stats.leaf_pages, 3u);
        const Page r = page(root());
        auto sep = decode_internal(&r);
        leaves = {sep[0].first, sep[1].first, get_rightmost_child(&r)};
    }
    std::vector<uint64_t> leaves;
};

TEST_F(ChainTest, CursorSteps) {
    const uint16_t last0 = page(leaves[0]).header.count - 1;
    const uint16_t last2 = page(leaves[2]).header.count - 1;
    struct Case {
        BTreeCursor from;
        bool forward;
        uint64_t page;
        uint16_t index;
    };
    const Case cases[] = {
        {BTreeCursor(&cache(), leaves[0], 0), true, leaves[0], 1},
        {BTreeCursor(&cache(), leaves[0], last0), true, leaves[1], 0},
        {BTreeCursor(&cache(), leaves[2], last2), true, 0, 0},
        {BTreeCursor(&cache(), leaves[0], 0), false, 0, 0},
        {BTreeCursor(&cache(), leaves[1], 0), false, leaves[0], last0},
        {BTreeCursor(&cache(), leaves[1], 2), false, leaves[1], 1},
    };
    for (const Case& c : cases) {
        BTreeCursor cur = c.from;
        ASSERT_TRUE(c.forward ? cur.next() : cur.prev());
        EXPECT_EQ(cur.page_id, c.page);
        if (cur.valid()) {
            EXPECT_EQ(cur.index, c.index);
        }
    }
    BTreeCursor end;
    for (auto op : {0, 1, 2}) {
        Status s = op == 0   ? Status(end.next())
                   : op == 1 ? Status(end.prev())
                             : Status(end.get() ? Status() : Failure(end.get().error()));
        EXPECT_EQ(s.error().message, "Invalid cursor");
    }
    BTreeCursor past(&cache(), leaves[0], static_cast<uint16_t>(last0 + 1));
    EXPECT_EQ(past.get().error().message, "Cursor past end");
}

TEST_F(ChainTest, SeekAndRange) {
    EXPECT_EQ(str(tree().seek(span(key_n(3)))->get()->key), key_n(3));
    // Above every key of the first leaf, below the second's: index 0 of the next leaf.
    const std::string between = key_n(3) + "~";
    auto c = *tree().seek(span(key_n(static_cast<int>(page(leaves[0]).header.count) - 1) + "~"));
    EXPECT_EQ(c.page_id, leaves[1]);
    EXPECT_EQ(c.index, 0);
    EXPECT_FALSE(tree().seek(span("z"))->valid());

    auto keys = [&](const std::string& a, const std::string& b) {
        std::vector<std::string> out;
        auto found = tree().range(span(a), span(b));
        for (const KeyValue& kv : *found) out.push_back(str(kv.key));
        return out;
    };
    EXPECT_EQ(keys(key_n(5), key_n(5)), std::vector<std::string>{key_n(5)});
    EXPECT_TRUE(keys(key_n(6), key_n(5)).empty());
    EXPECT_EQ(keys(key_n(2), between), (std::vector<std::string>{key_n(2), key_n(3)}));
    std::vector<std::string> all;
    for (int i = 0; i < 12; ++i) all.push_back(key_n(i));
    EXPECT_EQ(keys("", "z"), all);
    EXPECT_EQ(*tree().count(), 12u);
}

// The checked scan hands out every entry of a whole chain, and fails on a chain that is not the
// whole tree instead of passing the entries before the damage off as all of them.
TEST_F(ChainTest, ScanFailsOnAChainThatIsNotTheWholeTree) {
    auto set_next = [&](uint64_t leaf, uint64_t next) { set_next_leaf(*cache().get_page_mut(leaf), next); };
    auto set_prev = [&](uint64_t leaf, uint64_t prev) { set_prev_leaf(*cache().get_page_mut(leaf), prev); };
    struct Case {
        const char* what;
        std::function<void()> damage;
        const char* error;  // nullptr: the scan succeeds with every entry
    };
    const Case cases[] = {
        {"a whole chain", [] {}, nullptr},
        {"the last leaf leads back to the first, which links back to it",
         [&] {
             set_next(leaves[2], leaves[0]);
             set_prev(leaves[0], leaves[2]);
         },
         "Corrupted tree (cycle)"},
        {"the middle leaf ends the chain", [&] { set_next(leaves[1], 0); },
         "Corrupted tree (leaf chain cut)"},
        {"the first leaf leads past the middle one", [&] { set_next(leaves[0], leaves[2]); },
         "Corrupted tree page"},
        {"an empty leaf in the chain", [&] { (*cache().get_page_mut(leaves[1]))->header.count = 0; },
         "Corrupted tree (empty leaf)"},
        {"the first leaf emptied (not an empty tree)",
         [&] { (*cache().get_page_mut(leaves[0]))->header.count = 0; }, "Corrupted tree (empty leaf)"},
    };
    std::vector<std::string> all;
    for (int i = 0; i < 12; ++i) all.push_back(key_n(i));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();  // a fresh three-leaf tree
        c.damage();
        for (const bool with_end_key : {false, true}) {
            std::vector<std::string> keys;
            Status scanned = tree().scan(
                [&](ByteSpan key, ByteSpan) -> Result<bool> {
                    keys.emplace_back(key.begin(), key.end());
                    return true;
                },
                with_end_key ? std::optional<ByteSpan>(span(all.back())) : std::nullopt);
            if (c.error == nullptr) {
                ASSERT_TRUE(scanned) << scanned.error().message;
                EXPECT_EQ(keys, all);
            } else {
                ASSERT_FALSE(scanned) << keys.size() << " of 12 entries as a success";
                EXPECT_EQ(scanned.error().code, ErrorCode::Corrupted);
                EXPECT_EQ(scanned.error().message, kDbPath + ": " + c.error);
            }
        }
    }
}

// The scans record the leaves they passed by page id, in blocks of bits of 4096 ids: leaves whose
// ids lie a whole block apart are different leaves, and a chain through them is whole.
TEST_F(ChainTest, ScanTellsLeavesApartWhateverTheirIds) {
    // The middle leaf moves to a page 4096 ids past the first leaf, and the chain follows it.
    const uint64_t moved = leaves[0] + 4096;
    Page copy = page(leaves[1]);
    copy.header.page_id = moved;
    std::array<uint8_t, kPageSize> image{};
    copy.serialize(image.data());
    stamp_crc(image.data());
    ASSERT_TRUE(db->file().write_page(moved, ByteSpan(image)));
    set_next_leaf(*cache().get_page_mut(leaves[0]), moved);
    set_prev_leaf(*cache().get_page_mut(leaves[2]), moved);

    std::vector<std::string> all;
    for (int i = 0; i < 12; ++i) all.push_back(key_n(i));
    std::vector<std::string> scanned;
    Status walked = tree().scan([&](ByteSpan key, ByteSpan) -> Result<bool> {
        scanned.emplace_back(key.begin(), key.end());
        return true;
    });
    ASSERT_TRUE(walked) << walked.error().message;
    EXPECT_EQ(scanned, all);
    auto counted = tree().count();
    ASSERT_TRUE(counted) << counted.error().message;
    EXPECT_EQ(*counted, 12u);

    // A chain that comes back round through the moved leaf is still a cycle.
    set_next_leaf(*cache().get_page_mut(leaves[2]), leaves[0]);
    set_prev_leaf(*cache().get_page_mut(leaves[0]), leaves[2]);
    Status looped = tree().scan([](ByteSpan, ByteSpan) -> Result<bool> { return true; });
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().message, kDbPath + ": Corrupted tree (cycle)");
}

// A visitor ends the scan: one that stops succeeds with what it took (the chain beyond is not
// looked at), one that fails makes the scan fail with its own error.
TEST_F(ChainTest, ScanEndsWhereItsVisitorSays) {
    set_next_leaf(*cache().get_page_mut(leaves[1]), 0);  // a cut the scans below never reach
    std::vector<std::string> keys;
    Status stopped = tree().scan([&](ByteSpan key, ByteSpan) -> Result<bool> {
        keys.emplace_back(key.begin(), key.end());
        return keys.size() < 3;
    });
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_EQ(keys, (std::vector<std::string>{key_n(0), key_n(1), key_n(2)}));

    Status failed = tree().scan([&](ByteSpan key, ByteSpan) -> Result<bool> {
        if (std::string(key.begin(), key.end()) == key_n(2)) return Failure(Error(ErrorCode::IoError, "no"));
        return true;
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ErrorCode::IoError);
    EXPECT_EQ(failed.error().message, "no");

    create();  // a tree without a page: nothing to visit
    Status empty = tree().scan(
        [](ByteSpan, ByteSpan) -> Result<bool> { return Failure(Error(ErrorCode::IoError, "visited")); });
    EXPECT_TRUE(empty) << empty.error().message;
}

// A leaf emptied and stamped again reads as a sound page, but below the root it is damage:
// removal frees every leaf it empties. Every operation whose descent reaches it fails with
// Corrupted and leaves the file as it was, instead of reporting the leaf's keys absent, handing
// back the entries after it as the whole range, or writing into the damaged tree.
TEST_F(ChainTest, AnEmptiedLeafBelowTheRootFailsEveryDescentAndWritesNothing) {
    auto status_of = [](const auto& result) { return result ? Status() : Status(Failure(result.error())); };
    const char* const names[] = {"first", "middle", "last"};
    for (size_t victim = 0; victim < 3; ++victim) {
        SCOPED_TRACE(std::string("the ") + names[victim] + " leaf emptied");
        SetUp();  // a fresh three-leaf tree
        const uint64_t leaf = leaves[victim];
        const ByteSpan first_key = decode_leaf(pg(leaf)).front().first;
        const std::string key(first_key.begin(), first_key.end());  // its leaf is the emptied one
        ASSERT_TRUE(db->flush());
        Bytes damaged = *disk.contents(kDbPath);
        uint8_t* image = damaged.data() + leaf * kPageSize;
        // As the codec writes a leaf without entries, its links kept.
        store_u16(image + 10, 0);
        store_u16(image + 12, 16);
        std::fill(image + kLeafEntriesStart, image + kNodeEnd, 0);
        stamp_crc(image);
        std::vector<std::string> files;
        ASSERT_EQ(disk.list_dir("/data", files), 0);

        struct Op {
            const char* name;
            std::function<Status()> run;
            bool reaches = true;  // false: the descent passes elsewhere and the call succeeds
        };
        const Op ops[] = {
            {"get a key of the leaf", [&] { return status_of(tree().get(span(key))); }},
            {"seek a key of the leaf", [&] { return status_of(tree().seek(span(key))); }},
            {"range from a key of the leaf", [&] { return status_of(tree().range(span(key), span("z"))); }},
            {"range over the whole tree", [&] { return status_of(tree().range(span(""), span("z"))); }},
            {"count", [&] { return status_of(tree().count()); }},
            {"first", [&] { return status_of(tree().first()); }, victim == 0},
            {"insert a key of the leaf's range", [&] { return tree().insert(span(key), span("new")); }},
            {"update a key of the leaf", [&] { return tree().update(span(key), span("new")); }},
            {"remove a key of the leaf", [&] { return tree().remove(span(key)); }},
        };
        for (const Op& op : ops) {
            SCOPED_TRACE(op.name);
            disk.set_contents(kDbPath, damaged);
            reopen();
            const Status status = op.run();
            if (op.reaches) {
                EXPECT_FALSE(status) << "succeeded on a damaged tree";
                if (!status) {
                    EXPECT_EQ(status.error().code, ErrorCode::Corrupted);
                    EXPECT_EQ(status.error().message, kDbPath + ": Corrupted tree (empty leaf)");
                }
            } else {
                EXPECT_TRUE(status) << status.error().message;
            }
            EXPECT_EQ(cache().dirty_count(), 0u);
            db.reset();
            EXPECT_EQ(*disk.contents(kDbPath), damaged) << "the file changed";
            std::vector<std::string> after;
            ASSERT_EQ(disk.list_dir("/data", after), 0);
            EXPECT_EQ(after, files);
        }
    }
}

// A tree of three levels whose inner page on the rightmost path cannot be read: the scan walks
// the chain from the first leaf and never needs that page, but it cannot find the last leaf to
// see that the chain ended there. The end counts only when the chain's last entry is the key the
// caller knows every sound tree of its kind ends with.
TEST_F(TreeTest, ScanWithTheRightmostPathUnreadableNeedsTheEndKey) {
    auto big_key = [](int i) { return key_n(i) + std::string(996, 'p'); };  // four to a page
    const int entries = 24;
    for (int i = 0; i < entries; ++i) insert(big_key(i), "v");
    ASSERT_EQ(tree().stats()->depth, 3u);
    const Page top = page(root());
    const uint64_t inner = get_rightmost_child(&top);
    ASSERT_NE(inner, decode_internal(&top).front().first) << "the first leaf is reached through another page";
    const Page inner_page = page(inner);
    const uint64_t last = get_rightmost_child(&inner_page);
    const Page last_page = page(last);
    const uint64_t before_last = get_prev_leaf(&last_page);
    ASSERT_TRUE(db->flush());
    const Bytes sound = disk.contents(kDbPath).value();
    Bytes damaged = sound;
    damaged[inner * kPageSize + 200] ^= 0x01;  // its checksum fails
    Bytes cut = damaged;                       // and the chain cut one leaf short, stamped again
    store_u64(cut.data() + before_last * kPageSize + 16, 0);
    stamp_crc(cut.data() + before_last * kPageSize);

    std::vector<std::string> all;
    for (int i = 0; i < entries; ++i) all.push_back(big_key(i));
    struct Case {
        const char* what;
        const Bytes* image;
        std::optional<std::string> end_key;
        bool whole;
    };
    const Case cases[] = {
        {"the end key ends the chain", &damaged, all.back(), true},
        {"no end key", &damaged, std::nullopt, false},
        {"another key than the chain's last", &damaged, all.front(), false},
        {"the chain cut short of the end key", &cut, all.back(), false},
        {"the sound tree, no end key", &sound, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        disk.set_contents(kDbPath, *c.image);
        reopen();
        std::vector<std::string> keys;
        Status scanned = tree().scan(
            [&](ByteSpan key, ByteSpan) -> Result<bool> {
                keys.emplace_back(key.begin(), key.end());
                return true;
            },
            c.end_key ? std::optional<ByteSpan>(span(*c.end_key)) : std::nullopt);
        if (c.whole) {
            ASSERT_TRUE(scanned) << scanned.error().message;
            EXPECT_EQ(keys, all);
        } else {
            ASSERT_FALSE(scanned) << keys.size() << " of " << entries << " entries as a success";
            EXPECT_EQ(scanned.error().code, ErrorCode::Corrupted);
            EXPECT_EQ(
                scanned.error().message,
                kDbPath + ": Corrupted tree (the end of the leaf chain cannot be checked: Corrupted page)");
        }
        EXPECT_EQ(*disk.contents(kDbPath), *c.image) << "a scan writes nothing";
    }
}

TEST_F(ChainTest, RemovingAMiddleLeafRelinksAndFreesIt) {
    const Page middle = page(leaves[1]);
    std::vector<std::string> middle_keys;
    for (const auto& [k, v] : decode_leaf(&middle)) middle_keys.emplace_back(k.begin(), k.end());
    for (const std::string& k : middle_keys) ASSERT_TRUE(tree().remove(span(k)));
    EXPECT_EQ(get_next_leaf(pg(leaves[0])), leaves[2]);
    EXPECT_EQ(get_prev_leaf(pg(leaves[2])), leaves[0]);
    EXPECT_EQ(decode_internal(pg(root())).size(), 1u);
    auto free = cache().free_pages();
    EXPECT_NE(std::find(free.begin(), free.end(), leaves[1]), free.end());
    // A key of the removed leaf's range now descends into the next leaf.
    EXPECT_EQ(*tree().find_leaf(span(middle_keys[0])), leaves[2]);
    EXPECT_EQ(*tree().count(), 12u - middle_keys.size());
    EXPECT_TRUE(problems().empty());
}

TEST_F(ChainTest, RemovingTheRightmostLeafPromotesTheLastChild) {
    const Page last = page(leaves[2]);
    for (const auto& [k, v] : decode_leaf(&last)) {
        const std::string key(k.begin(), k.end());
        ASSERT_TRUE(tree().remove(span(key)));
    }
    const Page r = page(root());
    EXPECT_EQ(get_rightmost_child(&r), leaves[1]);
    EXPECT_EQ(decode_internal(&r).size(), 1u);
    EXPECT_EQ(get_next_leaf(pg(leaves[1])), 0u);
    EXPECT_TRUE(problems().empty());
}

TEST_F(ChainTest, RemovingEveryKeyEmptiesTheTreeAndFreesEveryPage) {
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(tree().remove(span(key_n(i))));
    EXPECT_EQ(root(), 0u);
    EXPECT_TRUE(tree().empty());
    EXPECT_EQ(cache().free_pages().size(), 4u);
    insert("again", "1");
    EXPECT_EQ(str(*tree().get(span("again"))), "1");
}

TEST_F(TreeTest, RemovingTheOnlyEntryKeepsAnEmptyRootLeaf) {
    insert("x", "1");
    const uint64_t r = root();
    ASSERT_TRUE(tree().remove(span("x")));
    EXPECT_EQ(root(), r);
    EXPECT_FALSE(tree().empty());
    EXPECT_FALSE(tree().first()->valid());
    EXPECT_EQ(tree().get(span("x")).error().message, "Key not found");
    EXPECT_EQ(tree().remove(span("x")).error().message, "Key not found");
}

TEST_F(TreeTest, AbsentKeyRemovalAndUpdateWriteNothing) {
    insert("a", "1");
    ASSERT_TRUE(db->flush());
    EXPECT_EQ(tree().remove(span("b")).error().message, "Key not found");
    EXPECT_EQ(tree().update(span("b"), span("2")).error().message, "Key not found");
    EXPECT_EQ(cache().dirty_count(), 0u);
}

TEST_F(TreeTest, UpdateInPlaceOrBySplitting) {
    for (int i = 0; i < 6; ++i) insert(key_n(i), std::string(600, 'a'));
    ASSERT_EQ(tree().stats()->leaf_pages, 1u);
    ASSERT_TRUE(tree().update(span(key_n(2)), span("short")));
    EXPECT_EQ(tree().stats()->leaf_pages, 1u);
    EXPECT_EQ(str(*tree().get(span(key_n(2)))), "short");
    ASSERT_TRUE(tree().update(span(key_n(3)), span(std::string(3000, 'b'))));
    EXPECT_GT(tree().stats()->leaf_pages, 1u);
    auto all = dump_tree(tree());
    EXPECT_EQ(all.size(), 6u);
    EXPECT_EQ(all[key_n(3)], std::string(3000, 'b'));
    EXPECT_EQ(all[key_n(2)], "short");
    EXPECT_TRUE(problems().empty());
}

// Random inserts, updates and removals against a std::map, for several key and value shapes
// (small entries, long keys that fill internal pages, entries near the limit that split in
// three); the structure is checked as it grows and after a reopen.
TEST_F(TreeTest, RandomOperationsMatchAMap) {
    struct Shape {
        size_t key_min, key_max, value_min, value_max;
    };
    const Shape shapes[] = {{1, 12, 0, 40}, {200, 1200, 0, 200}, {1, 30, 100, 4000}, {1, 2000, 0, 2056}};
    uint32_t seed = 7;
    for (const Shape& shape : shapes) {
        create();
        std::mt19937 rng(seed++);
        std::map<std::string, std::string> model;
        auto pick = [&](size_t lo, size_t hi) { return lo + rng() % (hi - lo + 1); };
        auto make_key = [&] {
            std::string k(pick(shape.key_min, shape.key_max), 'k');
            for (size_t i = 0; i < std::min<size_t>(k.size(), 3); ++i)
                k[i] = static_cast<char>('a' + rng() % 6);
            return k;
        };
        auto make_value = [&](size_t key_len) {
            size_t len = pick(shape.value_min, shape.value_max);
            len = std::min(len, kMaxEntrySize - key_len);
            return std::string(len, static_cast<char>('0' + rng() % 10));
        };
        for (int step = 0; step < 1500; ++step) {
            const int op = static_cast<int>(rng() % 10);
            if (op < 6 || model.empty()) {
                std::string k = make_key();
                std::string v = make_value(k.size());
                Status s = tree().insert(span(k), span(v));
                EXPECT_EQ(static_cast<bool>(s), !model.count(k)) << s.error().message;
                model.emplace(k, v);
            } else {
                auto it = model.begin();
                std::advance(it, rng() % model.size());
                const std::string k = it->first;
                if (op < 8) {
                    std::string v = make_value(k.size());
                    ASSERT_TRUE(tree().update(span(k), span(v)));
                    it->second = v;
                } else {
                    ASSERT_TRUE(tree().remove(span(k)));
                    model.erase(it);
                }
            }
            if (step % 250 == 0) {
                ASSERT_EQ(problems(), std::vector<std::string>{}) << "step " << step;
            }
        }
        ASSERT_EQ(dump_tree(tree()), model);
        ASSERT_TRUE(db->flush());
        reopen();
        EXPECT_EQ(check_database(*db), std::vector<std::string>{});
        EXPECT_EQ(dump_tree(tree()), model);
        EXPECT_EQ(*tree().count(), model.size());
    }
}

// Removal frees every leaf it empties, so no sound sequence of operations leaves an empty leaf
// below the root for the descent to refuse. Trees of several shapes (a root leaf, which stays
// when its last entry goes; many small entries; a few entries to a leaf; long keys that make a
// deep tree whose internal pages are left without entries; entries near the limit that split
// leaves in three) are emptied in ascending, descending and random order, with an insert and an
// update (which may split) between removals; every read and write keeps answering, down to the
// empty tree and after it.
TEST_F(TreeTest, RemovalsDownToAnEmptyTreeLeaveNoLeafTheDescentRefuses) {
    struct Shape {
        const char* what;
        int entries;
        size_t key_len;
        size_t value_min, value_max, later_value_max;  // later: inserted or updated between removals
        uint32_t min_depth;
    };
    const Shape shapes[] = {{"a root leaf", 6, 6, 5, 20, 20, 1},
                            {"small entries", 1200, 6, 5, 20, 20, 2},
                            {"a few entries to a leaf", 90, 6, 600, 1500, 1500, 2},
                            {"long keys", 80, 1000, 500, 1000, 1000, 4},
                            {"entries near the limit", 60, 6, 1200, 1350, kMaxEntrySize - 6, 2}};
    enum class Order { Ascending, Descending, Random };
    uint32_t seed = 11;
    for (const Shape& shape : shapes) {
        for (const Order order : {Order::Ascending, Order::Descending, Order::Random, Order::Random}) {
            SCOPED_TRACE(std::string(shape.what) + ", order " + std::to_string(static_cast<int>(order)));
            create();
            std::mt19937 rng(seed++);
            auto make_key = [&](uint32_t n) {
                std::string k = key_n(static_cast<int>(n), 6);
                k.resize(shape.key_len, 'k');
                return k;
            };
            auto make_value = [&](bool later) {
                const size_t max = later ? shape.later_value_max : shape.value_max;
                return std::string(shape.value_min + rng() % (max - shape.value_min + 1), 'v');
            };
            // Even numbers, inserted in a random order (leaves then hold more than one entry).
            std::vector<uint32_t> numbers(static_cast<size_t>(shape.entries));
            for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<uint32_t>(i) * 2;
            std::shuffle(numbers.begin(), numbers.end(), rng);
            std::map<std::string, std::string> model;
            for (const uint32_t n : numbers) {
                const std::string k = make_key(n);
                model[k] = make_value(false);
                insert(k, model[k]);
            }
            ASSERT_GE(tree().stats()->depth, shape.min_depth);
            const size_t check_every = std::max<size_t>(1, model.size() / 30);
            for (size_t step = 0; !model.empty(); ++step) {
                auto it = order == Order::Ascending    ? model.begin()
                          : order == Order::Descending ? std::prev(model.end())
                                                       : std::next(model.begin(), rng() % model.size());
                const std::string gone = it->first;
                model.erase(it);
                ASSERT_TRUE(tree().remove(span(gone))) << "step " << step;
                if (tree().empty()) {
                    // The last leaf went with the last entry: a tree without a page.
                    ASSERT_TRUE(model.empty());
                    EXPECT_EQ(tree().get(span(gone)).error().message, "Tree is empty");
                    EXPECT_EQ(tree().seek(span(gone)).error().message, "Tree is empty");
                    break;
                }
                EXPECT_EQ(tree().get(span(gone)).error().message, "Key not found");
                auto at = tree().seek(span(gone));
                ASSERT_TRUE(at) << at.error().message;
                const auto next = model.lower_bound(gone);
                if (next == model.end()) {
                    EXPECT_FALSE(at->valid());
                } else {
                    ASSERT_TRUE(at->valid());
                    EXPECT_EQ(str(at->get()->key), next->first);
                }
                ASSERT_EQ(*tree().count(), model.size());
                if (step % 3 == 2 && !model.empty()) {
                    // A key between two others (odd numbers are never inserted at the start) and
                    // a new value that may no longer fit its leaf.
                    const std::string added =
                        make_key(rng() % (2 * static_cast<uint32_t>(shape.entries)) | 1);
                    if (!model.count(added)) {
                        model[added] = make_value(true);
                        ASSERT_TRUE(tree().insert(span(added), span(model[added])));
                    }
                    auto changed = std::next(model.begin(), rng() % model.size());
                    changed->second = make_value(true);
                    ASSERT_TRUE(tree().update(span(changed->first), span(changed->second)));
                }
                if (step % check_every == 0 || model.size() < 3) {
                    auto all = tree().range(span(""), span(std::string(shape.key_len + 1, '~')));
                    ASSERT_TRUE(all) << all.error().message;
                    std::map<std::string, std::string> read;
                    for (const KeyValue& kv : *all) read.emplace(str(kv.key), str(kv.value));
                    ASSERT_EQ(read, model) << "step " << step;
                    auto first = tree().first();
                    ASSERT_TRUE(first);
                    EXPECT_EQ(first->valid(), !model.empty());
                    ASSERT_EQ(problems(), std::vector<std::string>{}) << "step " << step;
                }
            }
            EXPECT_TRUE(model.empty());
            if (!tree().empty()) {
                EXPECT_EQ(page(root()).header.type, kPageTypeLeaf);
                EXPECT_EQ(page(root()).header.count, 0u);
            }
            EXPECT_EQ(*tree().count(), 0u);
            EXPECT_FALSE(tree().first()->valid());
            ASSERT_TRUE(db->flush());
            reopen();
            EXPECT_EQ(check_database(*db), std::vector<std::string>{});
            EXPECT_EQ(*tree().count(), 0u);
            insert("again", "1");
            EXPECT_EQ(str(*tree().get(span("again"))), "1");
        }
    }
}

}  // namespace
}  // namespace tivra::test
