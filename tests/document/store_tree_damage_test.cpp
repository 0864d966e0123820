// Saved documents whose content tree has three levels, damaged on the way to their last leaf.
// The load walks the leaf chain from the first leaf, so an inner page on the rightmost path is
// read by nothing but the check of where the chain ends and the way to the metadata record (the
// greatest key). Such a page unreadable alone costs nothing: the document loads whole, title
// included. With the chain cut short as well, the load cannot tell the cut from the end and
// fails instead of handing back the paragraphs before the cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/btree_node.h"
#include "core/bytes.h"
#include "core/page.h"
#include "document/document_save.h"
#include "document/document_store.h"
#include "tests/document/store_fixtures.h"
#include "tests/support/sim_disk.h"

namespace tivra {
namespace {

using store_test::expect_same_document;
using store_test::session_document;
using test::SimDisk;
using Bytes = std::vector<uint8_t>;

const std::string kPath = "/disk/long.vrld";

uint8_t* page_at(Bytes& image, uint64_t id) {
    return image.data() + id * kPageSize;
}

Page page_of(const Bytes& image, uint64_t id) {
    return Page::deserialize(image.data() + id * kPageSize);
}

uint64_t root_of(const Bytes& image, int tree) {
    return load_u64(image.data() + 28 + 8 * tree);
}

// The shape of one tree of a sound file: its rightmost path (root first, ending at the last
// leaf) and its leaves in chain order.
struct TreeShape {
    std::vector<uint64_t> rightmost_path;
    std::vector<uint64_t> chain;
    uint64_t leftmost_inner = 0;  // the inner page below the root on the leftmost path
};

TreeShape shape_of(const Bytes& image, int tree) {
    TreeShape shape;
    uint64_t id = root_of(image, tree);
    while (page_of(image, id).header.type == kPageTypeInternal) {
        shape.rightmost_path.push_back(id);
        const Page page = page_of(image, id);
        id = get_rightmost_child(&page);
    }
    shape.rightmost_path.push_back(id);
    uint64_t first = root_of(image, tree);
    for (int level = 0; page_of(image, first).header.type == kPageTypeInternal; ++level) {
        first = load_u64(image.data() + first * kPageSize + kInternalEntriesStart);
        if (level == 0) shape.leftmost_inner = first;
    }
    for (uint64_t leaf = first; leaf != 0 && shape.chain.size() <= image.size() / kPageSize;) {
        shape.chain.push_back(leaf);
        const Page page = page_of(image, leaf);
        leaf = get_next_leaf(&page);
    }
    return shape;
}

// `paragraphs` paragraphs in two sections, with real metadata (none of it the defaults).
Document long_document(int paragraphs, size_t run_bytes) {
    Document doc = session_document();
    doc.metadata().title = "긴 보고서";
    doc.metadata().author = "Kim";
    doc.metadata().language = "en-US";
    doc.metadata().aux2 = 7;
    for (int i = 0; i < paragraphs; ++i) {
        if (i == paragraphs / 2) doc.add_section();
        Paragraph* p = doc.add_paragraph(i % 25 == 0 ? StructureType::Heading2 : StructureType::Body, 1);
        p->runs.push_back(Run{1, "문단 " + std::to_string(i) + " "});
        p->runs.push_back(Run{2, std::string(run_bytes + i % 50, static_cast<char>('a' + i % 26))});
    }
    return doc;
}

size_t paragraphs_in(const Document& doc) {
    size_t n = 0;
    for (size_t s = 0; s < doc.section_count(); ++s) n += doc.section_at(s).paragraphs.size();
    return n;
}

// The ways the inner page on the rightmost path is made unreadable.
struct InnerDamage {
    const char* what;
    void (*apply)(uint8_t* page);
};
const InnerDamage kInnerDamages[] = {
    {"one bit flipped (checksum fails)", [](uint8_t* page) { page[200] ^= 0x01; }},
    {"no tree page type, stamped again",
     [](uint8_t* page) {
         store_u16(page + 8, 7);
         stamp_crc(page);
     }},
};

struct Shape {
    const char* what;
    int paragraphs;
    size_t run_bytes;
};
// 20,000 short paragraphs; 1,200 of medium length; 400 that fill a leaf each.
const Shape kShapes[] = {
    {"20,000 paragraphs", 20000, 20},
    {"1,200 paragraphs", 1200, 400},
    {"400 paragraphs of a leaf each", 400, 3000},
};

TEST(DocumentTreeDamage, AnUnreadableInnerPageOnTheRightmostPathCostsNothingButACutChainFails) {
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.what);
        SimDisk disk;
        const Document doc = long_document(shape.paragraphs, shape.run_bytes);
        ASSERT_TRUE(save_document_file(kPath, doc, disk));
        const Bytes good = *disk.contents(kPath);
        const TreeShape tree = shape_of(good, 0);
        ASSERT_EQ(tree.rightmost_path.size(), 3u) << "the content tree has three levels";
        const uint64_t inner = tree.rightmost_path[1];
        ASSERT_NE(inner, tree.leftmost_inner) << "the first leaf is reached through another page";
        ASSERT_GE(tree.chain.size(), 3u);
        ASSERT_EQ(tree.chain.back(), tree.rightmost_path[2]);

        for (const InnerDamage& damage : kInnerDamages) {
            SCOPED_TRACE(damage.what);
            Bytes bad = good;
            damage.apply(page_at(bad, inner));
            disk.set_contents(kPath, bad);
            auto loaded = load_document_file(kPath, disk);
            ASSERT_TRUE(loaded) << loaded.error().message;
            expect_same_document(doc, *loaded);  // every paragraph, and the stored metadata

            // The chain cut as well, at its first leaf or at the one before the last (the walk
            // then ends one leaf short of the metadata record): the end cannot be told from a cut.
            for (const uint64_t cut : {tree.chain.front(), tree.chain[tree.chain.size() - 2]}) {
                SCOPED_TRACE("chain cut after page " + std::to_string(cut));
                Bytes cut_too = bad;
                store_u64(page_at(cut_too, cut) + 16, 0);  // the leaf's next link
                stamp_crc(page_at(cut_too, cut));
                disk.set_contents(kPath, cut_too);
                auto refused = load_document_file(kPath, disk);
                ASSERT_FALSE(refused) << paragraphs_in(*refused) << " of " << paragraphs_in(doc)
                                      << " paragraphs loaded as a success";
                EXPECT_EQ(refused.error().code, ErrorCode::Corrupted);
                EXPECT_NE(refused.error().message.find("Corrupted tree"), std::string::npos)
                    << refused.error().message;
                EXPECT_EQ(*disk.contents(kPath), cut_too) << "a refused load writes nothing";
            }
        }
    }
}

// The embedding tree holds no record that is always last, so a walk over it cannot tell a cut
// chain from a whole one once its rightmost path is unreadable: the list fails rather than come
// back shorter. A lookup through the damaged page reports the damage, not an absence.
TEST(DocumentTreeDamage, AnUnreadableRightmostPathFailsTheEmbeddingList) {
    SimDisk disk;
    const std::vector<float> vector(1000, 0.5f);  // one vector fills a leaf
    const uint64_t count = 600;
    {
        auto store = DocumentStore::create(kPath, disk);
        ASSERT_TRUE(store) << store.error().message;
        for (uint64_t id = 1; id <= count; ++id) ASSERT_TRUE((*store)->put_embedding(id, vector));
        ASSERT_TRUE((*store)->commit());
    }
    const Bytes good = *disk.contents(kPath);
    const TreeShape tree = shape_of(good, 3);
    ASSERT_EQ(tree.rightmost_path.size(), 3u) << "the embedding tree has three levels";
    ASSERT_NE(tree.rightmost_path[1], tree.leftmost_inner);

    Bytes bad = good;
    page_at(bad, tree.rightmost_path[1])[200] ^= 0x01;
    disk.set_contents(kPath, bad);
    auto store = DocumentStore::open(kPath, disk);
    ASSERT_TRUE(store) << store.error().message;
    auto list = (*store)->load_embeddings();
    ASSERT_FALSE(list) << list->size() << " of " << count << " vectors";
    EXPECT_EQ(list.error().code, ErrorCode::Corrupted);
    EXPECT_NE(list.error().message.find("Corrupted tree"), std::string::npos) << list.error().message;

    auto first = (*store)->get_embedding(1);  // on the sound side
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, vector);
    auto last = (*store)->get_embedding(count);  // below the damaged page
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().code, ErrorCode::Corrupted) << last.error().message;
    auto absent = (*store)->get_embedding(0);  // on the sound side, never stored
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().code, ErrorCode::NotFound);
}

// --- a tree's root replaced by another tree's root ---

enum TreeId { kContent, kStyles, kStructure, kEmbeddings, kEvents, kTrees };
const char* const kTreeNames[kTrees] = {"content", "style", "structure", "embedding", "event"};

// What reading one tree of the file gives, the way the program reads it: the content and style
// trees through a whole-file load, the embedding and event trees through their store calls. The
// structure index is read by nothing. `records` counts what the tree gave: sections and
// paragraphs, styles, vectors or events.
struct TreeRead {
    Status status;
    size_t records = 0;
};
TreeRead read_tree(SimDisk& disk, TreeId tree) {
    if (tree == kContent || tree == kStyles) {
        auto doc = load_document_file(kPath, disk);
        if (!doc) return {Failure(doc.error())};
        if (tree == kContent) return {{}, doc->section_count() + paragraphs_in(*doc)};
        return {{}, doc->char_styles().size() + doc->para_styles().size() + doc->page_styles().size()};
    }
    auto store = DocumentStore::open(kPath, disk);
    if (!store) return {Failure(store.error())};
    if (tree == kEmbeddings) {
        auto vectors = (*store)->load_embeddings();
        if (!vectors) return {Failure(vectors.error())};
        return {{}, vectors->size()};
    }
    auto events = (*store)->read_events(std::numeric_limits<size_t>::max());
    if (!events) return {Failure(events.error())};
    return {{}, events->size()};
}

// The page `from` of `image` copied over page `to`, with its page id and checksum stamped again,
// so that nothing but its records tells it from a page of the tree it now stands in.
void restamp_copy(Bytes& image, uint64_t from, uint64_t to) {
    std::copy_n(page_at(image, from), kPageSize, page_at(image, to));
    store_u64(page_at(image, to), to);
    stamp_crc(page_at(image, to));
}

// A tree whose root is replaced by another tree's root (a leaf, or an inner page) holds only
// records whose keys cannot belong to it. Reading it fails with "Corrupted tree" and writes
// nothing, whether the victim's root is a leaf or an inner page: passed over, those records
// would leave an empty tree, and the next save would store the document without its text or its
// styles. (An inner donor names its children a second time, which the open refuses already.) The
// embedding and event trees share one key form, so neither can tell the other's records; the
// structure index is read by nothing. An empty leaf names no tree: in any root's place it reads
// as an empty tree, as a tree emptied by its own removals does.
TEST(DocumentTreeDamage, ATreeRootReplacedByAnotherTreesRootIsRefused) {
    struct Size {
        int paragraphs;
        size_t run_bytes;
        bool inner_content_root;
    };
    const Size sizes[] = {{2, 20, false}, {24, 100, true}, {1200, 100, true}, {20000, 20, true}};
    for (const Size& size : sizes) {
        SCOPED_TRACE(std::to_string(size.paragraphs) + " paragraphs");
        SimDisk disk;
        ASSERT_TRUE(save_document_file(kPath, long_document(size.paragraphs, size.run_bytes), disk));
        {
            auto store = DocumentStore::open(kPath, disk);
            ASSERT_TRUE(store) << store.error().message;
            const uint64_t side_records = static_cast<uint64_t>(size.paragraphs / 10 + 2);
            for (uint64_t id = 1; id <= side_records; ++id) {
                ASSERT_TRUE((*store)->put_embedding(id, std::vector<float>(8, static_cast<float>(id))));
                ASSERT_TRUE(
                    (*store)->log_event({1, static_cast<uint32_t>(id), 2, 3, "event " + std::to_string(id)}));
            }
            ASSERT_TRUE((*store)->commit());
        }
        const Bytes good = *disk.contents(kPath);
        uint64_t roots[kTrees];
        for (int t = 0; t < kTrees; ++t) {
            roots[t] = root_of(good, t);
            ASSERT_NE(roots[t], 0u) << kTreeNames[t];
        }
        ASSERT_EQ(page_of(good, roots[kContent]).header.type == kPageTypeInternal, size.inner_content_root);
        std::vector<std::string> names;
        ASSERT_EQ(disk.list_dir("/disk", names), 0);

        for (const TreeId victim : {kContent, kStyles, kEmbeddings, kEvents}) {
            for (int donor = 0; donor < kTrees; ++donor) {
                if (donor == victim || (victim >= kEmbeddings && donor >= kEmbeddings)) continue;
                SCOPED_TRACE(std::string(kTreeNames[victim]) + " root replaced by the " + kTreeNames[donor] +
                             " root (" +
                             (page_of(good, roots[donor]).header.type == kPageTypeLeaf ? "a leaf" : "inner") +
                             ")");
                Bytes bad = good;
                restamp_copy(bad, roots[donor], roots[victim]);
                disk.set_contents(kPath, bad);
                const TreeRead read = read_tree(disk, victim);
                ASSERT_FALSE(read.status) << read.records << " records read as a success";
                EXPECT_EQ(read.status.error().code, ErrorCode::Corrupted);
                EXPECT_NE(read.status.error().message.find("Corrupted tree"), std::string::npos)
                    << read.status.error().message;
                EXPECT_EQ(*disk.contents(kPath), bad) << "a refused read writes nothing";
                std::vector<std::string> after;
                ASSERT_EQ(disk.list_dir("/disk", after), 0);
                EXPECT_EQ(after, names);
            }

            SCOPED_TRACE(std::string(kTreeNames[victim]) + " root replaced by an empty leaf");
            Bytes emptied = good;
            Page empty;
            empty.header.type = kPageTypeLeaf;
            encode_leaf(&empty, std::vector<LeafEntry>{}, 0, 0);
            empty.serialize(page_at(emptied, roots[victim]));
            restamp_copy(emptied, roots[victim], roots[victim]);
            disk.set_contents(kPath, emptied);
            const TreeRead read = read_tree(disk, victim);
            ASSERT_TRUE(read.status) << read.status.error().message;
            EXPECT_EQ(read.records, 0u);
        }
    }
}

// Every refusal of a damaged file names the file in front of its words, as the other refusals
// of a file do, whether the open, the tree walk or the store's own check finds the damage; the
// code stays Corrupted. Each kind of damage is made on one sound document of a few leaves.
TEST(DocumentTreeDamage, EveryCorruptionRefusalNamesTheFile) {
    SimDisk disk;
    ASSERT_TRUE(save_document_file(kPath, long_document(200, 100), disk));
    const Bytes good = *disk.contents(kPath);
    const TreeShape content = shape_of(good, kContent);
    ASSERT_GE(content.chain.size(), 3u);
    const uint64_t first_leaf = content.chain.front();
    const uint64_t pages = good.size() / kPageSize;
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        const char* words;
    };
    const Case cases[] = {
        {"a header failing its checksum", [](Bytes& b) { b[100] ^= 0x01; }, "Corrupted page"},
        {"a root past the end of the file",
         [&](Bytes& b) {
             store_u64(b.data() + 28, pages + 3);
             stamp_crc(b.data());
         },
         "Corrupted tree"},
        {"a leaf failing its checksum", [&](Bytes& b) { page_at(b, first_leaf)[200] ^= 0x01; },
         "Corrupted page"},
        {"a leaf of no tree page type",
         [&](Bytes& b) {
             store_u16(page_at(b, first_leaf) + 8, 7);
             stamp_crc(page_at(b, first_leaf));
         },
         "Corrupted tree page"},
        {"the leaf chain cut after its first leaf",
         [&](Bytes& b) {
             store_u64(page_at(b, first_leaf) + 16, 0);
             stamp_crc(page_at(b, first_leaf));
         },
         "Corrupted tree (leaf chain cut)"},
        {"the text tree's root replaced by the styles' root",
         [&](Bytes& b) { restamp_copy(b, root_of(good, kStyles), root_of(good, kContent)); },
         "Corrupted tree (foreign record)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        c.damage(bad);
        disk.set_contents(kPath, bad);
        auto loaded = load_document_file(kPath, disk);
        ASSERT_FALSE(loaded) << "loaded as a success";
        EXPECT_EQ(loaded.error().code, ErrorCode::Corrupted);
        EXPECT_EQ(loaded.error().message, kPath + ": " + c.words);
        EXPECT_EQ(*disk.contents(kPath), bad) << "a refused load writes nothing";
    }
}

}  // namespace
}  // namespace tivra
