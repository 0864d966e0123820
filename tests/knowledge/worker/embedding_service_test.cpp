// End to end against the real embedding service (tools/embedding_server/server.py),
// started by the test on a free port of 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "ai/http_client.h"
#include "knowledge/knowledge_index.h"
#include "tests/knowledge/index_fixture.h"
#include "tests/support/embedding_service_process.h"

namespace tivra {
namespace {

using testing::TempDir;
using testing::write_file;

// The service started from the source tree for one test.
class EmbeddingService : public testing::EmbeddingServiceProcess {
public:
    // Tests call url(), backend() and kill_now() on this process and assert that the URL is
    // non-empty before going on.
    EmbeddingService()
        : EmbeddingServiceProcess(std::string(TIVRA_SOURCE_DIR) + "/tools/embedding_server/server.py") {}
};

// Polls is_running every 5 ms for at most 12000 rounds, about 60 seconds, and reports whether the
// run ended within that time.
bool wait_idle(const KnowledgeIndex& index) {
    for (int i = 0; i < 12000 && index.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !index.is_running();
}

TEST(EmbeddingService, AnswersHealthAndBatchesWithUnitRows) {
    EmbeddingService service;
    ASSERT_FALSE(service.url().empty());
    HttpClient client;
    const HttpResponse health = client.get(service.url() + "/health", {});
    ASSERT_TRUE(health.ok());
    // Only the hash-384 backend is held to a health reply without the word "cuda".
    if (service.backend() == "hash-384") {
        EXPECT_EQ(health.body.find("cuda"), std::string::npos);
    }
    // Invalid UTF-8 (a chunk cut inside a character), control bytes and punctuation-only text.
    const HttpResponse reply =
        client.post_json(service.url() + "/embed_batch",
                         "{\"texts\":[\"\xea\xb0\",\"a\x7f b\",\"..\",\"\"],\"batch_size\":64}", {});
    // Cut UTF-8, a DEL byte, punctuation-only text and an empty string must still give a
    // successful reply whose body begins with an array of arrays.
    ASSERT_TRUE(reply.ok()) << reply.body;
    EXPECT_EQ(reply.body.rfind("{\"embeddings\":[[", 0), 0u);
    const HttpResponse bad = client.post_json(service.url() + "/embed_batch", "{\"nope\":1}", {});
    // A body without "texts" is rejected with status 400.
    EXPECT_EQ(bad.status, 400);
}

TEST(EmbeddingService, IndexesAFolderEndToEndAndSurvivesSaveAndLoad) {
    EmbeddingService service;
    ASSERT_FALSE(service.url().empty());
    TempDir dir;
    write_file(dir / "docs/animals.txt",
               "The quick brown fox jumps over the lazy dog. Foxes are quick animals.");
    write_file(dir / "docs/storage.md",
               "A database stores tables. The database index speeds up a query on a table.");
    write_file(dir / "docs/korean.txt", "한국어 문서 검색 시스템은 한국어 텍스트를 색인합니다.");
    write_file(dir / "docs/notes/cooking.txt", "Boil the pasta, then add tomato sauce and basil.");
    std::string long_text;
    for (int i = 0; i < 200; ++i)
        long_text += "paragraph " + std::to_string(i) + " about rivers and mountains.\n";
    write_file(dir / "docs/long.txt", long_text);

    IndexConfig config;
    config.paths = {dir / "docs"};
    config.embedding_url = service.url();
    // A batch size of 4 splits the chunks over several embedding requests.
    config.batch_size = 4;
    KnowledgeIndex index;
    index.start(config, {});
    ASSERT_TRUE(wait_idle(index));
    const IndexProgress progress = index.get_progress();
    // Phase 4 marks a finished run, and every chunk must have received a row.
    EXPECT_EQ(progress.phase, 4);
    EXPECT_EQ(progress.embedded, progress.chunks);
    const IndexStats stats = index.get_stats();
    EXPECT_EQ(stats.total_files, 5u);
    ASSERT_GT(stats.total_chunks, 5u);
    ASSERT_TRUE(index.save_index(dir / "index.vrlx"));
    const std::string saved = testing::read_file(dir / "index.vrlx");
    // Only the byte at offset 24 is compared, which is the low byte of the row count in this
    // low-byte-first layout, so this check holds while the count stays below 256.
    EXPECT_EQ(static_cast<uint8_t>(saved[24]), stats.total_chunks);      // one row per chunk
    EXPECT_EQ(saved.substr(32, 4), std::string("\x80\x01\x00\x00", 4));  // 384 values each

    struct Results {
        std::vector<KnowledgeHit> bm25, vector, hybrid, graph;
    };
    // The graph is built only when the index has none, so the original and the reloaded index are
    // searched the same way.
    const auto search_all = [](KnowledgeIndex& target) {
        Results r;
        r.bm25 = target.search_bm25("quick fox", 5);
        r.vector = target.search_vector("quick fox", 5);
        r.hybrid = target.search_hybrid("quick fox", 5, 0.6f);
        if (!target.has_graph()) target.build_graph(50000);
        r.graph = target.search_graph("database", 5);
        return r;
    };
    const Results before = search_all(index);
    ASSERT_FALSE(before.bm25.empty());
    ASSERT_FALSE(before.vector.empty());
    ASSERT_FALSE(before.hybrid.empty());
    ASSERT_FALSE(before.graph.empty());
    EXPECT_EQ(before.bm25[0].path, dir / "docs/animals.txt");
    EXPECT_EQ(before.hybrid[0].path, dir / "docs/animals.txt");
    EXPECT_EQ(before.graph[0].path, dir / "docs/storage.md");
    // Top vector rank is checked only for the hash-384 backend; for other backends the test
    // requires only non-empty vector results.
    if (service.backend() == "hash-384") {
        EXPECT_EQ(before.vector[0].path, dir / "docs/animals.txt");
    }
    EXPECT_FALSE(index.search_bm25("한국어", 5).empty());

    KnowledgeIndex reloaded;
    ASSERT_TRUE(reloaded.load_index(dir / "index.vrlx"));
    IndexConfig same_service;
    same_service.embedding_url = service.url();
    reloaded.start(same_service, {});  // no roots: a run that only takes the configuration
    ASSERT_TRUE(wait_idle(reloaded));
    EXPECT_EQ(reloaded.get_stats().total_chunks, stats.total_chunks);
    const Results after = search_all(reloaded);
    // Results must match in order, path, text and score, so the saved file must carry all the
    // state these searches use.
    const auto same = [](const std::vector<KnowledgeHit>& a, const std::vector<KnowledgeHit>& b) {
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].path, b[i].path);
            EXPECT_EQ(a[i].text, b[i].text);
            EXPECT_FLOAT_EQ(a[i].score, b[i].score);
        }
    };
    same(before.bm25, after.bm25);
    same(before.vector, after.vector);
    same(before.hybrid, after.hybrid);
    same(before.graph, after.graph);
}

TEST(EmbeddingService, ServiceDyingMidRunEndsThePhaseAfterThreeFailedBatches) {
    auto service = std::make_unique<EmbeddingService>();
    ASSERT_FALSE(service->url().empty());
    TempDir dir;
    for (int i = 0; i < 12; ++i)
        write_file(dir / ("r/f" + std::to_string(i) + ".txt"), "words " + std::to_string(i));
    IndexConfig config;
    config.paths = {dir / "r"};
    config.embedding_url = service->url();
    // Twelve one-line files with batches of 2 make several batches, so failures after the kill can
    // be counted.
    config.batch_size = 2;
    KnowledgeIndex index;
    // The service dies right after answering the first batch.
    std::atomic<bool> killed{false};
    index.start(config, [&](const IndexProgress& p) {
        // The exchange makes the kill happen once, even if "Batch 1" is reported again.
        if (p.phase == 3 && p.current_file == "Batch 1" && !killed.exchange(true)) service->kill_now();
    });
    ASSERT_TRUE(wait_idle(index));
    EXPECT_TRUE(killed.load());
    // A dead service still lets the run reach phase 4.
    EXPECT_EQ(index.get_progress().phase, 4);
    ASSERT_TRUE(index.save_index(dir / "i.vrlx"));
    // One real batch and two failed batches' zero rows; the third failure is not stored.
    EXPECT_EQ(testing::read_file(dir / "i.vrlx")[24], 6);
}

}  // namespace
}  // namespace tivra
