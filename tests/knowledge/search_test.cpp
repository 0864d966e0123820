/*
 * Tests the search helpers (tokenize, cosine_similarity, count_occurrences, extract_keywords) and
 * the BM25, hybrid and graph searches of KnowledgeIndex. fill_index loads (path, text) rows in
 * place of what the index held, and every search returns KnowledgeHit values in rank order.
 * Expected scores are fixed numbers checked with a small relative tolerance, so a change to
 * tokenizing, counting or weighting shows up as a score mismatch.
 */
#include "knowledge/search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "knowledge/knowledge_index.h"
#include "tests/knowledge/index_fixture.h"

namespace tivra {
namespace {

using testing::ChunkRow;
using testing::fill_index;

struct Expected {
    std::string text;
    float score;
};

void expect_hits(const std::vector<KnowledgeHit>& hits, const std::vector<Expected>& expected) {
    ASSERT_EQ(hits.size(), expected.size());
    for (size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i].text, expected[i].text) << "hit " << i;
        EXPECT_NEAR(hits[i].score, expected[i].score, std::abs(expected[i].score) * 1e-5 + 1e-6)
            << "hit " << i;
    }
}

// ASCII letters are lowercased, '_' and '-' split like any punctuation, bytes above 0x7F count as
// word bytes so Hangul stays whole, and repeated words are kept.
TEST(Tokenize, SplitsOnEveryByteThatIsNotALetterDigitOrNonAscii) {
    EXPECT_EQ(tokenize("Hello, World! x2y_z 한국어-test"),
              (std::vector<std::string>{"hello", "world", "x2y", "z", "한국어", "test"}));
    EXPECT_TRUE(tokenize("-- !? ").empty());
    EXPECT_EQ(tokenize("a a"), (std::vector<std::string>{"a", "a"}));
}

TEST(CosineSimilarity, HandlesMismatchedZeroAndHugeVectors) {
    // A dot product of 1 over norms 1 and √2 gives 0.707107; mismatched lengths, empty input and a
    // zero vector all give 0.
    EXPECT_NEAR(cosine_similarity({1, 0}, {1, 1}), 0.707107f, 1e-6);
    EXPECT_EQ(cosine_similarity({1, 0}, {1, 0, 0}), 0.0f);
    EXPECT_EQ(cosine_similarity({}, {}), 0.0f);
    EXPECT_EQ(cosine_similarity({0, 0}, {1, 1}), 0.0f);
    // Squares overflow to infinity; the result must not be NaN.
    EXPECT_EQ(cosine_similarity({3e38f, 3e38f}, {3e38f, 3e38f}), 0.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(cosine_similarity({nan, 1}, {1, 1}), 0.0f);
}

// After a match the scan resumes past it, so "aaa" fits "aaaa" once. Only ASCII is folded, so "ÀB"
// misses "àb". An empty token counts 0, and matches inside longer words such as "Metadata" count.
TEST(CountOccurrences, IsNonOverlappingAndFoldsAsciiOnly) {
    struct Case {
        const char* text;
        const char* token;
        uint32_t count;
    } cases[] = {
        {"aaaa", "aaa", 1}, {"aaaa", "aa", 2}, {"Metadata about DATA", "data", 2},
        {"AbC", "abc", 1},  {"ÀB", "àb", 0},   {"한국어 한국", "한국", 2},
        {"ab", "abc", 0},   {"x", "", 0},      {"x12", "12", 1},
        {"1212", "12", 2},  {"A1a1", "a1", 2}, {"[a]", "a", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(count_occurrences(c.text, c.token), c.count) << c.text << " / " << c.token;
}

class Bm25Test : public ::testing::Test {
protected:
    void SetUp() override {
        fill_index(index_,
                   {{"/c/0", "the quick brown fox"}, {"/c/1", "the lazy dog"}, {"/c/2", "quick quick data"}});
    }
    KnowledgeIndex index_;
};

// Doubling the query word exactly doubles each score (0.666873 to 1.333746). "Quick Dog" adds the
// folded "dog" score. Among one-occurrence chunks, the shorter "the lazy dog" outranks the fox
// chunk.
TEST_F(Bm25Test, ScoresMatchTheFormula) {
    expect_hits(index_.search_bm25("quick", 10),
                {{"quick quick data", 0.666873f}, {"the quick brown fox", 0.428935f}});
    // A repeated query word counts twice in every score.
    expect_hits(index_.search_bm25("quick quick", 10),
                {{"quick quick data", 1.333746f}, {"the quick brown fox", 0.857871f}});
    expect_hits(
        index_.search_bm25("Quick Dog", 10),
        {{"the lazy dog", 1.09629f}, {"quick quick data", 0.666873f}, {"the quick brown fox", 0.428935f}});
    expect_hits(index_.search_bm25("the", 10),
                {{"the lazy dog", 0.525331f}, {"the quick brown fox", 0.428935f}});
    EXPECT_EQ(index_.search_bm25("quick", 10)[0].path, "/c/2");
}

// A query with no tokens, a top_k of zero or below, and an empty index all give no hits, while
// top_k 1 keeps only the best.
TEST_F(Bm25Test, EmptyQueriesAndTopKGiveNothing) {
    EXPECT_TRUE(index_.search_bm25("--", 10).empty());
    EXPECT_TRUE(index_.search_bm25("", 10).empty());
    EXPECT_TRUE(index_.search_bm25("quick", 0).empty());
    EXPECT_TRUE(index_.search_bm25("quick", -5).empty());
    EXPECT_EQ(index_.search_bm25("quick", 1).size(), 1u);
    KnowledgeIndex empty;
    EXPECT_TRUE(empty.search_bm25("quick", 10).empty());
}

TEST(Bm25, MatchesSubstringsCaseInsensitivelyAndHangulExactly) {
    KnowledgeIndex index;
    fill_index(index, {{"a", "Metadata about DATA"}, {"a", "data"}, {"a", "nothing here"}});
    // "Metadata about DATA" holds "data" twice yet scores below the lone "data" chunk, because its
    // extra length outweighs the second occurrence.
    expect_hits(index.search_bm25("Data", 10), {{"data", 0.667348f}, {"Metadata about DATA", 0.558578f}});

    fill_index(index, {{"k", "한국어 문서"}, {"k", "한국 역사"}, {"k", "english only"}});
    expect_hits(index.search_bm25("한국", 10), {{"한국 역사", 0.480552f}, {"한국어 문서", 0.436470f}});
}

// The word's document frequency equals the chunk count here, and the score must still come out
// positive.
TEST(Bm25, AWordInEveryChunkStillScoresAboveZero) {
    KnowledgeIndex index;
    fill_index(index, {{"p", "x common"}, {"p", "y common"}, {"p", "z common"}});
    const auto hits = index.search_bm25("common", 10);
    ASSERT_EQ(hits.size(), 3u);
    for (const auto& h : hits) EXPECT_GT(h.score, 0.0f);
}

TEST(Bm25, ExaminesOnlyTheFirst10000MatchingChunks) {
    std::vector<ChunkRow> chunks;
    for (int i = 0; i < 10000; ++i) chunks.push_back({"early", "needle padding padding padding"});
    // A later chunk would score best (shorter, more occurrences) but is never examined.
    chunks.push_back({"late", "needle needle"});
    KnowledgeIndex index;
    fill_index(index, chunks);
    // top_k 20000 is far above the cap, so getting exactly 10000 hits shows the limit is on chunks
    // examined, not on hits returned.
    const auto hits = index.search_bm25("needle", 20000);
    EXPECT_EQ(hits.size(), 10000u);
    for (const auto& h : hits) ASSERT_EQ(h.path, "early");
}

TEST(Hybrid, WithoutRowsReturnsTheBm25HitsWithRawScores) {
    KnowledgeIndex index;
    fill_index(index,
               {{"/c/0", "the quick brown fox"}, {"/c/1", "the lazy dog"}, {"/c/2", "quick quick data"}});
    // With no embedding rows the weight 0.6 is not applied, so the single hit carries its raw BM25
    // score.
    expect_hits(index.search_hybrid("quick", 1, 0.6f), {{"quick quick data", 0.666873f}});
    // A top_k whose double overflows a 32-bit int still gives every hit.
    EXPECT_EQ(index.search_hybrid("quick", std::numeric_limits<int32_t>::max(), 0.6f).size(), 2u);
    EXPECT_TRUE(index.search_hybrid("quick", 0, 0.6f).empty());
}

// Two-letter words such as "ok" and "no" are dropped. The rest sort by count, then by the greater
// word, so four single words order as two, three, one, four, and top 2 keeps two and three.
TEST(Keywords, RankByCountThenGreaterWord) {
    EXPECT_EQ(extract_keywords("apple apple apple banana banana cherry ok", 8),
              (std::vector<std::string>{"apple", "banana", "cherry"}));
    EXPECT_EQ(extract_keywords("zebra apple", 8), (std::vector<std::string>{"zebra", "apple"}));
    EXPECT_EQ(extract_keywords("one two three four", 2), (std::vector<std::string>{"two", "three"}));
    EXPECT_TRUE(extract_keywords("ok no", 8).empty());
    EXPECT_TRUE(extract_keywords("apple", 0).empty());
}

class GraphTest : public ::testing::Test {
protected:
    void SetUp() override {
        fill_index(index_, {{"g", "database index database index query"},
                            {"g", "database query table"},
                            {"g", "storage table"}});
        index_.build_graph(50000);
    }
    KnowledgeIndex index_;
};

TEST_F(GraphTest, ExpandsQueryWordsByTheirHeaviestNeighbours) {
    ASSERT_TRUE(index_.has_graph());
    // storage's only neighbour is table: G2 holds both (1.0 + 0.5), G1 holds table.
    expect_hits(index_.search_graph("storage", 10),
                {{"storage table", 1.5f}, {"database query table", 0.5f}});
    // database: query (weight 2), then table and index (weight 1, greater word first).
    expect_hits(index_.search_graph("database", 10), {{"database index database index query", 2.0f},
                                                      {"database query table", 2.0f},
                                                      {"storage table", 0.5f}});
    // A word that is both a query word and a neighbour counts 1.0, once.
    expect_hits(index_.search_graph("storage table table", 2),
                {{"database query table", 2.0f}, {"storage table", 2.0f}});
}

TEST_F(GraphTest, UnknownShortOrEmptyQueriesGiveNothing) {
    EXPECT_TRUE(index_.search_graph("unknown", 10).empty());
    EXPECT_TRUE(index_.search_graph("db", 10).empty());
    EXPECT_TRUE(index_.search_graph("!!", 10).empty());
    EXPECT_TRUE(index_.search_graph("database", 0).empty());
}

TEST_F(GraphTest, ClearAndLoadEmptyTheGraphAndSearchFallsBackToBm25) {
    KnowledgeIndex other;
    fill_index(other, {{"x", "single"}, {"x", "lonely words"}});
    // A negative limit still covered the second chunk, whose link is what makes has_graph true.
    other.build_graph(-1);
    // "single" alone makes no link; "lonely words" makes one.
    EXPECT_TRUE(other.has_graph());
    // Refilling drops the graph, and search_graph then falls back to BM25, with the same score.
    fill_index(other, {{"x", "alpha beta"}});
    EXPECT_FALSE(other.has_graph());
    expect_hits(other.search_graph("alpha", 5), {{"alpha beta", other.search_bm25("alpha", 5).at(0).score}});
    index_.clear();
    EXPECT_FALSE(index_.has_graph());
    EXPECT_TRUE(index_.search_graph("database", 10).empty());
}

TEST(Graph, BuildCoversOnlyTheFirstMaxChunks) {
    KnowledgeIndex index;
    fill_index(index, {{"a", "alpha beta"}, {"b", "gamma delta"}});
    index.build_graph(1);
    // A limit of 1 feeds only the first chunk into the graph, so "gamma" has no graph entry and
    // returns nothing, while the graph exists, rather than BM25 hits.
    EXPECT_EQ(index.search_graph("gamma", 5).size(), 0u);
    EXPECT_EQ(index.search_graph("alpha", 5).size(), 1u);
    // A single-keyword chunk makes no link, so a graph of only such chunks is empty.
    fill_index(index, {{"a", "alpha"}, {"b", "gamma"}});
    index.build_graph(10);
    EXPECT_FALSE(index.has_graph());
}

}  // namespace
}  // namespace tivra
