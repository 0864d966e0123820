/*
 * Checks how KnowledgeIndex writes its chunks and embedding rows into a DocumentStore database
 * file and reads them back. Each chunk is a content-tree record keyed by "CHK:" plus an eight-byte
 * ordinal, and rows go in through put_embeddings. Loading replaces the chunks and rows but keeps
 * the file list and byte total that an earlier load_index brought in. Damaged records and rows
 * beyond the chunk count are skipped, and a failed load leaves the index as it was.
 */
#include <gtest/gtest.h>

#include "document/document_store.h"
#include "knowledge/knowledge_index.h"
#include "tests/knowledge/index_fixture.h"

namespace tivra {
namespace {

using testing::fill_index;
using testing::IndexBytes;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Rows held by the index, read from its saved index file's header.
uint64_t row_count(const KnowledgeIndex& index, const TempDir& dir) {
    // The row count is only reachable by saving: the index file is written out and the u64 at byte
    // offset 24 of its header is taken as the number of rows.
    EXPECT_TRUE(index.save_index(dir / "rows.vrlx"));
    const std::string bytes = read_file(dir / "rows.vrlx");
    return load_u64(reinterpret_cast<const uint8_t*>(bytes.data()) + 24);
}

// The ordinal is written most significant byte first, so key_of(1) is "CHK:" followed by seven
// zero bytes and a 1.
std::vector<uint8_t> key_of(uint64_t i) {
    std::vector<uint8_t> key = {'C', 'H', 'K', ':'};
    for (int s = 56; s >= 0; s -= 8) key.push_back(static_cast<uint8_t>(i >> s));
    return key;
}

TEST(KnowledgeDatabase, ChunksAndRowsRoundTripAndFilesStay) {
    TempDir dir;
    KnowledgeIndex saved;
    fill_index(saved, {{"a/b", "hi"}, {"a/b", "second"}, {"c", "third"}}, {{1, 2}, {3, 4}});
    ASSERT_TRUE(saved.save_to_database(dir / "kb.vrld"));
    // The chunk record layout: key "CHK:" + big-endian 1, value u16 path length,
    // path, u32 text length, text.
    {
        auto store = DocumentStore::open(dir / "kb.vrld");
        ASSERT_TRUE(store);
        auto value = (*store)->database().content_tree()->get(ByteSpan(key_of(0)));
        ASSERT_TRUE(value);
        // Both lengths are stored low byte first: path length 3 as {3, 0} and text length 2 as {2,
        // 0, 0, 0}.
        EXPECT_EQ(*value, (std::vector<uint8_t>{3, 0, 'a', '/', 'b', 2, 0, 0, 0, 'h', 'i'}));
    }

    KnowledgeIndex loaded;
    IndexBytes with_files;
    // This hand-built index lists the file "/f.txt" with the text "old" and a byte total of 77.
    // After load_from_database the file count and the 77 survive while "old" is no longer found,
    // so the database load replaced only chunks and rows.
    with_files.header(1, 1, 0, 384, 77, 2.5).str("/f.txt").u8(1).u64(5).str(".txt").str("/f.txt").str("old");
    write_file(dir / "files.vrlx", with_files.bytes);
    ASSERT_TRUE(loaded.load_index(dir / "files.vrlx"));
    ASSERT_TRUE(loaded.load_from_database(dir / "kb.vrld"));
    const IndexStats stats = loaded.get_stats();
    EXPECT_EQ(stats.total_chunks, 3u);
    EXPECT_EQ(stats.total_files, 1u);
    EXPECT_EQ(stats.total_bytes, 77u);
    EXPECT_EQ(row_count(loaded, dir), 2u);
    EXPECT_TRUE(loaded.search_bm25("old", 5).empty());
    const auto hits = loaded.search_bm25("second", 5);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].path, "a/b");
}

TEST(KnowledgeDatabase, DamagedRecordsAndStaleRowsArePassedOver) {
    TempDir dir;
    {
        auto created = DocumentStore::create(dir / "kb.vrld");
        ASSERT_TRUE(created);
        DocumentStore& store = **created;
        BTree* tree = store.database().content_tree();
        const std::vector<uint8_t> good = {1, 0, 'p', 4, 0, 0, 0, 't', 'e', 'x', 't'};
        const std::vector<uint8_t> short_value = {1, 0, 'p', 0, 0};
        // Each bad value runs past its end: short_value stops after two of the four text-length
        // bytes, path_past_end claims 200 path bytes with five left, and text_past_end claims 9
        // text bytes with one left.
        const std::vector<uint8_t> path_past_end = {200, 0, 'p', 0, 0, 0, 0};
        const std::vector<uint8_t> text_past_end = {1, 0, 'p', 9, 0, 0, 0, 'x'};
        ASSERT_TRUE(tree->insert(ByteSpan(key_of(0)), ByteSpan(good)));
        ASSERT_TRUE(tree->insert(ByteSpan(key_of(1)), ByteSpan(short_value)));
        ASSERT_TRUE(tree->insert(ByteSpan(key_of(2)), ByteSpan(path_past_end)));
        ASSERT_TRUE(tree->insert(ByteSpan(key_of(3)), ByteSpan(text_past_end)));
        ASSERT_TRUE(tree->insert(ByteSpan(key_of(4)), ByteSpan(good)));
        // Five rows for two chunks: an index never holds more rows than chunks.
        std::vector<std::pair<uint64_t, std::vector<float>>> rows;
        for (uint64_t i = 0; i < 5; ++i) rows.push_back({i, {1.0f, float(i)}});
        ASSERT_TRUE(store.put_embeddings(rows));
    }
    KnowledgeIndex index;
    ASSERT_TRUE(index.load_from_database(dir / "kb.vrld"));
    EXPECT_EQ(index.get_stats().total_chunks, 2u);
    EXPECT_EQ(index.search_bm25("text", 5).size(), 2u);
    EXPECT_EQ(row_count(index, dir), 2u);
}

TEST(KnowledgeDatabase, FailuresLeaveTheIndexAndSavingReplacesTheFile) {
    TempDir dir;
    KnowledgeIndex index;
    // A 65536-byte path does not fit the u16 length field, whose largest value is 65535, so the
    // save must fail.
    fill_index(index, {{std::string(65536, 'p'), "too long a path"}});
    EXPECT_FALSE(index.save_to_database(dir / "long.vrld"));

    fill_index(index, {{"a", "one"}, {"a", "two"}, {"a", "three"}});
    ASSERT_TRUE(index.save_to_database(dir / "kb.vrld"));
    fill_index(index, {{"b", "four"}});
    ASSERT_TRUE(index.save_to_database(dir / "kb.vrld"));  // the earlier content is gone

    KnowledgeIndex loaded;
    fill_index(loaded, {{"keep", "kept"}});
    EXPECT_FALSE(loaded.load_from_database(dir / "missing.vrld"));
    write_file(dir / "junk.vrld", std::string(8192, 'j'));
    // 8192 bytes of 'j' are not a valid store, and like the missing file this must fail without
    // touching the "kept" chunk checked next.
    EXPECT_FALSE(loaded.load_from_database(dir / "junk.vrld"));
    EXPECT_EQ(loaded.search_bm25("kept", 5).size(), 1u);
    ASSERT_TRUE(loaded.load_from_database(dir / "kb.vrld"));
    EXPECT_EQ(loaded.get_stats().total_chunks, 1u);
    EXPECT_EQ(loaded.search_bm25("four", 5).size(), 1u);
}

}  // namespace
}  // namespace tivra
