/*
 * Checks the index file that KnowledgeIndex saves and loads: a 52-byte header (magic, version,
 * file, chunk and row counts, row dimension, total bytes, index time), then file records, chunk
 * records and rows of floats all of one length. Each test builds a file by hand with IndexBytes,
 * loads it, and checks get_stats, search results or a re-saved file against the exact bytes. A
 * refused load must return a Corrupted, NotFound or IoError status and leave the earlier content
 * searchable. A failed save must leave the previous file untouched.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <limits>

#include "core/text.h"
#include "knowledge/knowledge_index.h"
#include "tests/knowledge/index_fixture.h"

namespace tivra {
namespace {

using testing::fill_index;
using testing::IndexBytes;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Lowercase hex of every byte, so a failed EXPECT_EQ prints readable bytes instead of raw binary.
std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) append_hex_byte(out, c, kHexLower);
    return out;
}

// One file "/d/a.txt" (text, 11 bytes), one chunk, one row, total_bytes 11, index_time 0.25.
std::string sample_file() {
    IndexBytes b;
    b.header(1, 1, 1, 2, 11, 0.25);
    // File record: length-prefixed path, flag byte 1, size 11 and length-prefixed extension, 12 +
    // 1 + 8 + 8 = 29 bytes.
    b.str("/d/a.txt").u8(1).u64(11).str(".txt");
    // A 27-byte chunk record, then one row of dimension 2 (8 bytes), for 52 + 29 + 27 + 8 = 116
    // bytes in all.
    b.str("/d/a.txt").str("hello world");
    b.f32(0.5f).f32(-1.0f);
    return b.bytes;
}

TEST(IndexFile, EmptyIndexSavesTheBareHeader) {
    TempDir dir;
    KnowledgeIndex index;
    ASSERT_TRUE(index.save_index(dir / "index.vrlx"));
    // Magic and version, three zero counts (24 bytes), the dimension field, then zero total bytes
    // and index time (16 bytes); an empty index still records dimension 384.
    EXPECT_EQ(hex(read_file(dir / "index.vrlx")),
              "56524c5801000000" + std::string(48, '0') + "80010000" + std::string(32, '0'));
    EXPECT_FALSE(std::filesystem::exists(dir / "index.vrlx.tmp"));
}

TEST(IndexFile, LoadsAndSavesTheExactBytes) {
    TempDir dir;
    write_file(dir / "in.vrlx", sample_file());
    KnowledgeIndex index;
    ASSERT_TRUE(index.load_index(dir / "in.vrlx"));
    const IndexStats stats = index.get_stats();
    EXPECT_EQ(stats.total_files, 1u);
    EXPECT_EQ(stats.text_files, 1u);
    EXPECT_EQ(stats.total_chunks, 1u);
    EXPECT_EQ(stats.total_bytes, 11u);
    EXPECT_EQ(stats.index_time, 0.25);
    EXPECT_TRUE(index.has_index());
    ASSERT_TRUE(index.save_index(dir / "out.vrlx"));
    const std::string saved = read_file(dir / "out.vrlx");
    EXPECT_EQ(saved.size(), 116u);
    EXPECT_EQ(hex(saved), hex(sample_file()));
}

TEST(IndexFile, RowsAreSavedAtTheFirstNonEmptyRowsLength) {
    TempDir dir;
    KnowledgeIndex index;
    // Rows: empty, [1 2 3], [4] (shorter), [5 6 7 8] (longer).
    IndexBytes b;
    b.header(0, 4, 4, 0);
    for (int i = 0; i < 4; ++i) b.str("p").str("t" + std::to_string(i));
    write_file(dir / "in.vrlx", b.bytes);
    ASSERT_TRUE(index.load_index(dir / "in.vrlx"));
    // Dimension 0 gives empty rows; the saved file must still record 384 values each.
    ASSERT_TRUE(index.save_index(dir / "zero.vrlx"));
    // 52-byte header, four chunk records of 11 bytes each ("p" and "tN" with their 4-byte
    // prefixes), and 4 rows of 384 floats of 4 bytes: 6240 bytes.
    EXPECT_EQ(read_file(dir / "zero.vrlx").size(), 52u + 4 * 11 + 4 * 384 * 4);

    IndexBytes c;
    c.header(0, 3, 3, 3);
    for (int i = 0; i < 3; ++i) c.str("p").str("t");
    // Rows [1 2 3], [4 0 0] and [5 6 7] already share dimension 3, so the re-save must equal the
    // input byte for byte.
    c.f32(1).f32(2).f32(3).f32(4).f32(0).f32(0).f32(5).f32(6).f32(7);
    write_file(dir / "c.vrlx", c.bytes);
    ASSERT_TRUE(index.load_index(dir / "c.vrlx"));
    ASSERT_TRUE(index.save_index(dir / "c2.vrlx"));
    EXPECT_EQ(read_file(dir / "c2.vrlx"), c.bytes);
}

TEST(IndexFile, LoadReplacesContentAndRenumbersChunks) {
    TempDir dir;
    KnowledgeIndex index;
    fill_index(index, {{"old", "old text"}});
    IndexBytes b;
    // Two file records and two chunks but no rows: fewer rows than chunks is accepted.
    b.header(2, 2, 0, 384, 99, 1.5);
    b.str("/x/a.pdf").u8(2 | 0xF0).u64(5).str(".pdf");
    b.str("/x/b.bin").u8(0).u64(7).str(".bin");
    b.str("/x/a.pdf").str("first chunk").str("/x/a.pdf").str("second chunk");
    write_file(dir / "in.vrlx", b.bytes);
    ASSERT_TRUE(index.load_index(dir / "in.vrlx"));
    const IndexStats stats = index.get_stats();
    EXPECT_EQ(stats.total_files, 2u);
    EXPECT_EQ(stats.text_files, 1u);
    EXPECT_EQ(stats.total_chunks, 2u);
    EXPECT_EQ(stats.total_bytes, 99u);
    // The chunk that fill_index loaded is gone once the new file is loaded.
    EXPECT_TRUE(index.search_bm25("old", 5).empty());
    ASSERT_EQ(index.search_bm25("second", 5).size(), 1u);
    // Unknown flag bits are not saved back.
    ASSERT_TRUE(index.save_index(dir / "out.vrlx"));
    std::string expected = b.bytes;
    // Offset of a.pdf's flag byte: 52-byte header, 4-byte length prefix, 8 path bytes; 0xF2 must
    // come back as 2.
    expected[52 + 4 + 8] = 2;
    EXPECT_EQ(read_file(dir / "out.vrlx"), expected);
}

TEST(IndexFile, RefusesBadFilesAndKeepsTheIndex) {
    TempDir dir;
    const std::string good = sample_file();
    // Each refusal says why, for the user who sees it: the file's kind, or where it is damaged.
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    // Each file must be refused with Corrupted and the given message; some are the valid sample
    // cut or altered, the rest are headers whose counts, string lengths or dimension are out of
    // range or exceed the bytes that follow.
    std::vector<Case> cases = {
        {"wrong magic", "VRLY" + good.substr(4), "Not an index file"},
        {"version 2", IndexBytes{}.header(0, 0, 0, 384).bytes.replace(4, 1, "\x02"), "Unknown index file version 2"},
        {"cut inside the header", good.substr(0, 40), "Damaged index file (header cut short)"},
        {"cut inside a chunk record", good.substr(0, 52 + 25 + 12 + 5), "Damaged index file (chunks)"},
        {"cut inside a row", good.substr(0, good.size() - 1), "Damaged index file (embedding rows)"},
        {"string count over the limit",
         IndexBytes{}.header(0, 1, 0, 384).u32(10485761).bytes + std::string(64, 'x'), "Damaged index file (chunks)"},
        {"string longer than the file", IndexBytes{}.header(0, 1, 0, 384).u32(1000).bytes + "short",
         "Damaged index file (chunks)"},
        {"huge file count", IndexBytes{}.header(~0ull, 0, 0, 384).bytes, "Damaged index file (file list)"},
        {"more rows than chunks", IndexBytes{}.header(0, 0, 1, 1).f32(1).bytes,
         "Damaged index file (more embedding rows than chunks)"},
        {"dimension 0 with a huge row count", IndexBytes{}.header(0, 0, ~0ull >> 1, 0).bytes,
         "Damaged index file (more embedding rows than chunks)"},
        {"rows past the end", IndexBytes{}.header(0, 1, 1, 0xFFFFFFFF).str("p").str("t").bytes,
         "Damaged index file (embedding rows)"},
        {"empty file", "", "Not an index file"},
    };
    KnowledgeIndex index;
    // One known chunk, checked after each refused load to show that a failed load changes nothing.
    fill_index(index, {{"keep", "kept chunk"}});
    for (const auto& c : cases) {
        write_file(dir / "bad.vrlx", c.bytes);
        Status loaded = index.load_index(dir / "bad.vrlx");
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error().code, ErrorCode::Corrupted) << c.name;
        EXPECT_EQ(loaded.error().message, c.reason) << c.name;
        EXPECT_EQ(index.get_stats().total_chunks, 1u) << c.name;
    }
    // Only a missing file is an absence; what cannot be opened as a file says so.
    Status missing = index.load_index(dir / "missing.vrlx");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
    // A FIFO exists but is not a regular file; it and the directory itself must give IoError, not
    // NotFound.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const std::string& path : {dir.path(), dir / "fifo"}) {
        Status refused = index.load_index(path);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().code, ErrorCode::IoError) << path;
        EXPECT_FALSE(refused.error().message.empty()) << path;
    }
    ASSERT_EQ(index.search_bm25("kept", 5).size(), 1u);
}

TEST(IndexFile, StringsUpToTheLimitLoadAndNonFiniteValuesReadAsZero) {
    TempDir dir;
    IndexBytes b;
    b.header(0, 1, 1, 3);
    // The "string count over the limit" case uses 10485761, so 10485760 is the longest string
    // length that loads.
    b.str("p").str(std::string(10485760, 'a'));
    // NaN and infinity in the row must be saved back as 0, while the finite 2.0 keeps its value.
    b.f32(std::numeric_limits<float>::quiet_NaN()).f32(std::numeric_limits<float>::infinity()).f32(2.0f);
    write_file(dir / "big.vrlx", b.bytes);
    KnowledgeIndex index;
    ASSERT_TRUE(index.load_index(dir / "big.vrlx"));
    ASSERT_TRUE(index.save_index(dir / "out.vrlx"));
    IndexBytes expected;
    expected.header(0, 1, 1, 3);
    expected.str("p").str(std::string(10485760, 'a')).f32(0).f32(0).f32(2.0f);
    EXPECT_EQ(read_file(dir / "out.vrlx"), expected.bytes);
}

TEST(IndexFile, FailedSaveLeavesThePreviousFile) {
    TempDir dir;
    KnowledgeIndex index;
    fill_index(index, {{"p", "text"}});
    EXPECT_FALSE(index.save_index(dir / "no-such-folder/index.vrlx"));
    ASSERT_TRUE(index.save_index(dir / "index.vrlx"));
    const std::string before = read_file(dir / "index.vrlx");
    // A folder in the way of the temporary file makes the save fail before the target is touched.
    std::filesystem::create_directory(dir / "index.vrlx.tmp");
    fill_index(index, {{"p", "other text"}});
    EXPECT_FALSE(index.save_index(dir / "index.vrlx"));
    // The target still holds the bytes of the earlier save, not the "other text" content.
    EXPECT_EQ(read_file(dir / "index.vrlx"), before);
}

}  // namespace
}  // namespace tivra
