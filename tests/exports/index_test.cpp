// The indexing and search exports: runs against the real embedding service, the JSON
// texts byte for byte, save and load, and refused arguments.
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <filesystem>

#include "tests/exports/library_fixture.h"
#include "tests/support/embedding_service_process.h"
#include "tests/support/http_test_server.h"

namespace tivra::testing {
namespace {

std::string bm25(const std::string& query, int top_k = 5) {
    return take(tivra_search_bm25(query.c_str(), top_k));
}

std::string stats() {
    return take(tivra_index_stats());
}

// A server that answers every request with 404: an embedding service that is not there,
// so runs end after chunking.
class NoEmbeddingService {
public:
    std::string url() const { return server_.base_url(); }

private:
    HttpTestServer server_;
};

// Gives every test an empty process-wide index. TearDown stops any run before clearing, so a run
// left going by a failed assertion cannot add chunks to the next test's index.
class IndexExports : public ::testing::Test {
protected:
    void SetUp() override { tivra_index_clear(); }
    void TearDown() override {
        tivra_index_stop();
        tivra_index_clear();
    }

    TempDir dir_;
    NoEmbeddingService none_;
};

// The keyword, hybrid and graph searches all give "[]" on an empty index, and index_time is
// written as 0 rather than left out.
TEST_F(IndexExports, AnEmptyIndexGivesZeroStatisticsAndNoHits) {
    EXPECT_EQ(stats(), R"({"total_files":0,"text_files":0,"total_chunks":0,"total_bytes":0,"index_time":0})");
    EXPECT_EQ(bm25("apple"), "[]");
    EXPECT_EQ(take(tivra_search_hybrid("apple", 5)), "[]");
    EXPECT_EQ(take(tivra_search_graph("apple", 5)), "[]");
    EXPECT_EQ(tivra_index_running(), 0);
}

TEST_F(IndexExports, ARunIsReportedThroughProgressAndStatistics) {
    dir_.write("docs/a.txt", "apple banana\n");
    dir_.write("docs/b.txt", "cherry grape\n");
    // The result of index_folder is compared with the final phase that the progress read below
    // reports as 4 at 100 percent.
    ASSERT_EQ(index_folder(dir_ / "docs", none_.url()), 4);

    int phase = -1;
    float percent = -9;
    uint64_t files = 0, chunks = 0;
    tivra_index_progress(&phase, &percent, &files, &chunks);
    EXPECT_EQ(phase, 4);
    EXPECT_EQ(percent, 100.0f);
    // Each small file gives exactly one chunk, so two files make two chunks.
    EXPECT_EQ(files, 2u);
    EXPECT_EQ(chunks, 2u);
    // Each pointer is optional.
    float only_percent = -9;
    tivra_index_progress(nullptr, &only_percent, nullptr, nullptr);
    EXPECT_EQ(only_percent, 100.0f);
    tivra_index_progress(nullptr, nullptr, nullptr, nullptr);

    // total_bytes is 26 because "apple banana\n" and "cherry grape\n" are 13 bytes each.
    // index_time changes from run to run, so only the text before it is compared byte for byte.
    const std::string counts = R"({"total_files":2,"text_files":2,"total_chunks":2,"total_bytes":26,"index_time":)";
    const std::string written = stats();
    ASSERT_EQ(written.substr(0, counts.size()), counts);
    // Takes what lies between the fixed prefix and the closing brace, and checks that it holds
    // only digits and the characters of a float.
    const std::string time = written.substr(counts.size(), written.size() - counts.size() - 1);
    EXPECT_EQ(written.back(), '}');
    EXPECT_EQ(time.find_first_not_of("0123456789.e-+"), std::string::npos) << written;
    const std::string a = dir_ / "docs/a.txt";
    EXPECT_EQ(bm25("apple"), R"([{"score":0.693147,"path":")" + a + R"(","text":"apple banana\n"}])");
    // Matching ignores case: the upper-case query gives the same text as the lower-case one.
    EXPECT_EQ(bm25("APPLE"), bm25("apple"));
    // No embeddings: the hybrid search gives the keyword ranking.
    EXPECT_EQ(take(tivra_search_hybrid("apple", 5)), bm25("apple"));
}

TEST_F(IndexExports, TopKOutsideTheUsefulRangeIsHandled) {
    dir_.write("docs/a.txt", "apple banana\n");
    dir_.write("docs/b.txt", "apple cherry\n");
    ASSERT_EQ(index_folder(dir_ / "docs", none_.url()), 4);
    // Zero, negative and INT_MIN top_k values give an empty array rather than an error. INT_MAX
    // gives the same text as 2, the number of chunks that hold "apple".
    for (const int top_k : {0, -1, INT_MIN}) {
        SCOPED_TRACE(top_k);
        EXPECT_EQ(bm25("apple", top_k), "[]");
        EXPECT_EQ(take(tivra_search_hybrid("apple", top_k)), "[]");
    }
    EXPECT_EQ(bm25("apple", INT_MAX), bm25("apple", 2));
    EXPECT_EQ(take(tivra_search_hybrid("apple", INT_MAX)), take(tivra_search_hybrid("apple", 2)));
    EXPECT_EQ(take(tivra_search_graph("apple", INT_MAX)), take(tivra_search_graph("apple", 2)));
    // With top_k 1 the array holds one object, so no "},{" separator appears.
    EXPECT_EQ(bm25("apple", 1).find("},{"), std::string::npos);
    // A null query is refused the same way by all three searches and gives "[]".
    for (auto* search : {tivra_search_bm25, tivra_search_hybrid, tivra_search_graph}) {
        EXPECT_EQ(take(search(nullptr, 5)), "[]");
    }
}

TEST_F(IndexExports, HitsAreWrittenAsValidJsonWhateverTheTextHolds) {
    dir_.write("esc/e.txt", "He said \"hi\" \\ ok\r\n\tend\x01x\x7f");
    dir_.write("hangul/h.txt", [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "가";  // 300 bytes of three-byte syllables
        return s;
    }());
    dir_.write("odd/q\"uote\\back\x1b.txt", "alpha\n");
    // A 0xFF byte in a file name is not UTF-8, so the path is expected to carry U+FFFD (EF BF BD)
    // in its place.
    dir_.write("odd/bad\xff name.txt", "alpha\n");
    // The text is not UTF-8, yet the whole reply must still be valid UTF-8, with at least one
    // replacement character standing in for the bad bytes.
    dir_.write("legacy/k.txt", std::string("\xC7\xD1\xB1\xB9 text\n"));  // not UTF-8

    ASSERT_EQ(index_folder(dir_ / "esc", none_.url()), 4);
    EXPECT_EQ(bm25("said"), R"([{"score":0.287682,"path":")" + (dir_ / "esc/e.txt") +
                                R"(","text":"He said \"hi\" \\ ok\n\tend\u0001x)" "\x7f" R"("}])");

    ASSERT_EQ(index_folder(dir_ / "hangul", none_.url()), 4);
    std::string preview;
    for (int i = 0; i < 66; ++i) preview += "가";  // cut back to the character boundary at 198
    // The search text ends the quoted text right after the 66th syllable, so the preview holds
    // whole characters only, 198 bytes.
    EXPECT_NE(bm25("가").find(R"(","text":")" + preview + "\"}]"), std::string::npos);

    ASSERT_EQ(index_folder(dir_ / "odd", none_.url()), 4);
    const std::string odd = bm25("alpha");
    const std::string odd_dir = dir_ / "odd/";
    // The quote, the backslash and the ESC byte in the file name are escaped in the path as they
    // would be in the text.
    EXPECT_NE(odd.find(R"("path":")" + odd_dir + R"(q\"uote\\back\u001b.txt")"), std::string::npos) << odd;
    EXPECT_NE(odd.find(R"("path":")" + odd_dir + "bad\xEF\xBF\xBD name.txt\""), std::string::npos) << odd;

    ASSERT_EQ(index_folder(dir_ / "legacy", none_.url()), 4);
    const std::string legacy = bm25("text");
    EXPECT_TRUE(utf8_is_valid(legacy));
    EXPECT_NE(legacy.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST_F(IndexExports, TheKeywordGraphIsBuiltOnceByTheFirstGraphSearch) {
    dir_.write("one/a.txt", "apple banana\n");
    dir_.write("two/k.txt", "kiwi melon\n");
    ASSERT_EQ(index_folder(dir_ / "one", none_.url()), 4);
    // The first graph search after the first run builds the graph from that run's chunks only.
    EXPECT_EQ(take(tivra_search_graph("apple", 5)),
              R"([{"score":1.5,"path":")" + (dir_ / "one/a.txt") + R"(","text":"apple banana\n"}])");

    // A second run adds chunks, but the graph built above is kept as it was.
    const std::u16string two = u16(dir_ / "two"), url = u16(none_.url());
    tivra_index_start(two.c_str(), url.c_str());
    ASSERT_TRUE(wait_until_idle());
    EXPECT_NE(bm25("kiwi"), "[]");
    // "kiwi" is in the keyword index after the second run, but the graph still lacks it.
    EXPECT_EQ(take(tivra_search_graph("kiwi", 5)), "[]");
}

TEST_F(IndexExports, SaveAndLoadRestoreTheIndexAndBadFilesChangeNothing) {
    dir_.write("docs/a.txt", "apple banana\n");
    dir_.write("docs/b.txt", "cherry grape\n");
    ASSERT_EQ(index_folder(dir_ / "docs", none_.url()), 4);
    const std::string saved_stats = stats();
    const std::string saved_hits = bm25("apple");
    // Hangul and an emoji in the file name test the UTF-16 path conversion, including a surrogate
    // pair.
    const std::u16string file = u16(dir_ / "색인 😀.vrlx");
    ASSERT_EQ(tivra_index_save(file.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "색인 😀.vrlx"));

    // Files that are not index files: the index stays as it is.
    dir_.write("text.vrlx", "this is not an index file");
    dir_.write("empty.vrlx", "");
    // A named pipe joins the empty file, the text file, a missing file and a directory as inputs
    // that each must return -1 and leave the statistics unchanged.
    mkfifo((dir_ / "fifo.vrlx").c_str(), 0600);
    for (const char* name : {"text.vrlx", "empty.vrlx", "missing.vrlx", "docs", "fifo.vrlx"}) {
        SCOPED_TRACE(name);
        const std::u16string bad = u16(dir_ / name);
        EXPECT_EQ(tivra_index_load(bad.c_str()), -1);
        EXPECT_EQ(stats(), saved_stats);
    }
    for (const char* name : {"docs", "nodir/x.vrlx"}) {
        const std::u16string bad = u16(dir_ / name);
        // Saving to a directory, or under a folder that does not exist, fails with -1.
        EXPECT_EQ(tivra_index_save(bad.c_str()), -1);
    }
    EXPECT_EQ(tivra_index_save(nullptr), -1);
    EXPECT_EQ(tivra_index_load(nullptr), -1);

    // The index is cleared first, so the matching statistics and hits after the load can only come
    // from the file.
    tivra_index_clear();
    EXPECT_EQ(bm25("apple"), "[]");
    ASSERT_EQ(tivra_index_load(file.c_str()), 0);
    EXPECT_EQ(stats(), saved_stats);
    EXPECT_EQ(bm25("apple"), saved_hits);
}

TEST_F(IndexExports, StartIsIgnoredWhileARunGoesOnAndStopEndsItAtOnce) {
    HttpTestServer slow;
    slow.route("/health", Reply::json(R"({"status":"ok"})"));
    // /embed_batch never answers, so the run stays in phase 3 until it is stopped.
    slow.route("/embed_batch", Reply::stall());
    dir_.write("first/a.txt", "apple banana\n");
    dir_.write("second/b.txt", "cherry grape\n");
    const std::u16string first = u16(dir_ / "first"), second = u16(dir_ / "second"), url = u16(slow.base_url());

    EXPECT_EQ(tivra_index_start(first.c_str(), url.c_str()), 0);
    int phase = 0;
    // Polls every 20 ms for up to 600 tries, about 12 seconds, waiting for phase 3.
    for (int i = 0; i < 600 && phase != 3; ++i) {
        tivra_index_progress(&phase, nullptr, nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(phase, 3);
    EXPECT_EQ(tivra_index_running(), 1);
    // A second start while a run goes on still returns 0. The "cherry" check below shows that it
    // indexed nothing.
    EXPECT_EQ(tivra_index_start(second.c_str(), url.c_str()), 0);  // ignored

    const auto before = std::chrono::steady_clock::now();
    // Stop must end the run while the embedding request still stalls. The chunks already made for
    // "apple" stay searchable afterwards.
    tivra_index_stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_EQ(tivra_index_running(), 0);
    EXPECT_EQ(bm25("cherry"), "[]");
    EXPECT_NE(bm25("apple"), "[]");
}

TEST_F(IndexExports, StartWithoutAUsableRootStartsNothing) {
    dir_.write("a.txt", "apple banana\n");
    const std::u16string root = u16(dir_.path());
    // An unpaired high surrogate cannot be converted, so this root is refused; the URL below has
    // an unpaired low surrogate.
    const std::u16string lone = u16(dir_.path()) + u"/\xD800";
    const std::u16string url = u16(none_.url());
    const std::u16string lone_url = u16(none_.url()) + u"\xDC00";
    EXPECT_EQ(tivra_index_start(nullptr, url.c_str()), 0);
    EXPECT_EQ(tivra_index_start(lone.c_str(), url.c_str()), 0);
    EXPECT_EQ(tivra_index_start(root.c_str(), lone_url.c_str()), 0);
    // The sleep gives any run that did start time to show up before the idle wait and the zero
    // statistics check.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(wait_until_idle());
    EXPECT_EQ(stats(), R"({"total_files":0,"text_files":0,"total_chunks":0,"total_bytes":0,"index_time":0})");
}

// The real embedding service, started as a child on a free port and named by its address.
TEST_F(IndexExports, HybridSearchRanksThroughTheEmbeddingService) {
    EmbeddingServiceProcess service(std::string(TIVRA_SOURCE_DIR) + "/tools/embedding_server/server.py");
    // An empty URL means the child service never started, so the test stops here instead of
    // indexing against nothing.
    ASSERT_FALSE(service.url().empty()) << "the embedding service did not start";
    dir_.write("docs/fruit.txt", "apple banana cherry orchard fruit harvest\n");
    dir_.write("docs/ships.txt", "harbour vessel anchor sailing ocean voyage\n");
    ASSERT_EQ(index_folder(dir_ / "docs", service.url()), 4);

    const std::string hits = take(tivra_search_hybrid("apple orchard", 2));
    EXPECT_EQ(hits.find(R"([{"score":)"), 0u) << hits;
    // With real embeddings, the file about fruit must rank above the one about ships for "apple
    // orchard".
    EXPECT_LT(hits.find("fruit.txt"), hits.find("ships.txt")) << hits;
    // The saved index holds the embedding rows too.
    const std::u16string file = u16(dir_ / "i.vrlx");
    ASSERT_EQ(tivra_index_save(file.c_str()), 0);
    tivra_index_clear();
    ASSERT_EQ(tivra_index_load(file.c_str()), 0);
    // The reloaded index gives the same hybrid text byte for byte, scores included.
    EXPECT_EQ(take(tivra_search_hybrid("apple orchard", 2)), hits);
}

}  // namespace
}  // namespace tivra::testing
