// The index and knowledge commands of the prompt panel: the texts about a run, the
// embedding-service questions and start wait (without sleeping), progress and completion
// through timer 9001, index maintenance, and one run against the real embedding service
// followed by the four searches and a reload of the auto-saved index file.
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "app/prompt/index_text.h"
#include "platform/user_secret.h"
#include "tests/app/prompt/fixture.h"
#include "tests/support/embedding_service_process.h"
#include "tests/support/files.h"
#include "tests/support/forwarding_file_system.h"
#include "tests/support/http_test_server.h"
#include "tests/support/stop_run.h"

namespace tivra {
namespace {

using testing::HttpTestServer;
using testing::Reply;

TEST(IndexTexts, ProgressReportAndTimerBlock) {
    IndexProgress p;
    p.phase = 2;
    p.phase_name = "Extracting";
    p.files_total = 40;
    p.files_done = 13;
    p.chunks = 77;
    p.current_file = "/data/notes/a b.txt";
    p.percent = 32.9f;
    p.elapsed_s = 125.7;

    struct Case {
        const char* what;
        float percent;
        uint64_t embedded;
        double eta_s;
        std::string current;
        std::string report_tail;  // from "Progress: " on
        std::string block;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        {"plain", 32.9f, 0, 0.0, "/data/notes/a b.txt",
         "Progress: 32%\nFiles: 13 / 40\nChunks: 77\nEmbedded: 0\nCurrent: /data/notes/a b.txt\nElapsed: 2m 5s\n",
         "\r\n[Phase 2] Extracting\r\nFiles: 13/40 (32%) | Chunks: 77\r\nCurrent: a b.txt | 2m 5s\r\n"},
        {"scanning", -1.0f, 0, 0.0, "",
         "Progress: scanning...\nFiles: 13 / 40\nChunks: 77\nEmbedded: 0\nCurrent: \nElapsed: 2m 5s\n",
         "\r\n[Phase 2] Extracting\r\nFiles: 13/40 | Chunks: 77\r\n | 2m 5s\r\n"},
        {"not a number", nan, 5, 61.9, "C:\\docs\\w.hwp",
         "Progress: scanning...\nFiles: 13 / 40\nChunks: 77\nEmbedded: 5\nCurrent: C:\\docs\\w.hwp\n"
         "Elapsed: 2m 5s | ETA: 1m 1s\n",
         "\r\n[Phase 2] Extracting\r\nFiles: 13/40 | Chunks: 77 | Embedded: 5\r\nCurrent: w.hwp | 2m 5s ETA 1m 1s\r\n"},
        {"zero", 0.0f, 0, -3.0, "x",
         "Progress: 0%\nFiles: 13 / 40\nChunks: 77\nEmbedded: 0\nCurrent: x\nElapsed: 2m 5s\n",
         "\r\n[Phase 2] Extracting\r\nFiles: 13/40 (0%) | Chunks: 77\r\nCurrent: x | 2m 5s\r\n"},
    };
    for (const Case& c : cases) {
        p.percent = c.percent;
        p.embedded = c.embedded;
        p.eta_s = c.eta_s;
        p.current_file = c.current;
        EXPECT_EQ(format_index_progress_report(p),
                  "=== Indexing in progress ===\nPhase: 2 - Extracting\n" + c.report_tail)
            << c.what;
        EXPECT_EQ(format_index_progress_block(p), c.block) << c.what;
    }
    // Times that no clock gives still print as whole numbers.
    p.elapsed_s = std::numeric_limits<double>::infinity();
    p.eta_s = 1e300;
    EXPECT_NE(format_index_progress_block(p).find(" | 0m 0s ETA 16666666666666m 40s\r\n"), std::string::npos)
        << format_index_progress_block(p);
}

TEST(IndexTexts, StatisticsAndCompletion) {
    IndexStats s;
    s.total_files = 10;
    s.text_files = 0;
    s.total_chunks = 0;
    s.total_bytes = 3 * 1048576 - 1;
    s.index_time = 59.99;
    EXPECT_EQ(format_index_stats(s), "=== Index Statistics ===\nTotal files scanned: 10\nText files found: 0\n"
                                     "Chunks created: 0\nTotal data: 2 MB\nIndex time: 59s\n\n[!] No text files found.\n");
    s.text_files = 4;
    s.total_chunks = 12;
    EXPECT_EQ(format_index_stats(s), "=== Index Statistics ===\nTotal files scanned: 10\nText files found: 4\n"
                                     "Chunks created: 12\nTotal data: 2 MB\nIndex time: 59s\n");
    EXPECT_EQ(format_index_stats(IndexStats{}).find("[!]"), std::string::npos);
    EXPECT_EQ(format_index_complete_block(s), "\r\n=== Indexing Complete ===\r\nFiles: 10 | Text: 4 | Chunks: 12\r\n"
                                              "Data: 2 MB | Time: 59s\r\nReady! Use 'kb <query>' to search.\r\n");
    // Folders the run could not scan whole are named with the reason before the last line.
    s.scan_errors = {"/data/a: No such file or directory (after /data/a/x)", "/data/b: Input/output error"};
    EXPECT_EQ(format_index_complete_block(s), "\r\n=== Indexing Complete ===\r\nFiles: 10 | Text: 4 | Chunks: 12\r\n"
                                              "Data: 2 MB | Time: 59s\r\n"
                                              "[!] Not scanned whole: /data/a: No such file or directory (after /data/a/x)\r\n"
                                              "[!] Not scanned whole: /data/b: Input/output error\r\n"
                                              "Ready! Use 'kb <query>' to search.\r\n");
    // Folders the user may not read come first, each on its own line.
    s.unreadable_folders = {"/data/c: Permission denied", "/data/a/d: Permission denied"};
    EXPECT_EQ(format_index_complete_block(s), "\r\n=== Indexing Complete ===\r\nFiles: 10 | Text: 4 | Chunks: 12\r\n"
                                              "Data: 2 MB | Time: 59s\r\n"
                                              "[!] Skipped (cannot be read): /data/c: Permission denied\r\n"
                                              "[!] Skipped (cannot be read): /data/a/d: Permission denied\r\n"
                                              "[!] Not scanned whole: /data/a: No such file or directory (after /data/a/x)\r\n"
                                              "[!] Not scanned whole: /data/b: Input/output error\r\n"
                                              "Ready! Use 'kb <query>' to search.\r\n");
}

TEST(IndexTexts, HitsAreCutAt150BytesWithSixDigitScores) {
    const std::string long_text(200, 'z');
    const std::vector<KnowledgeHit> hits = {{"/a/one.txt", long_text, 0.123456789f}, {"/b/two.md", "short", 2.0f}};
    EXPECT_EQ(format_knowledge_hits(hits, HitStyle::Hybrid),
              "[1] Score: 0.123457  File: /a/one.txt\n    " + std::string(150, 'z') +
                  "\n\n[2] Score: 2  File: /b/two.md\n    short\n\n");
    EXPECT_EQ(format_knowledge_hits(hits, HitStyle::Plain),
              "[1] 0.123457  /a/one.txt\n    " + std::string(150, 'z') + "\n\n[2] 2  /b/two.md\n    short\n\n");
}

class KnowledgeCommandsTest : public PromptTest {
protected:
    void SetUp() override {
        PromptTest::SetUp();
        std::filesystem::create_directories(docs_);
        write_file(docs_ / "a.txt", "The lighthouse keeper logs every ship that passes the northern cape.");
    }
    void TearDown() override { g_knowledge_index->stop(); }

    static void write_file(const std::filesystem::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Waits (for real: the indexer has its own thread) until the run has ended.
    static void wait_until_idle() {
        for (int i = 0; i < 3000 && g_knowledge_index->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(g_knowledge_index->is_running());
    }
    // The hit lists with every score written as "S" ("[1] Score: S  File: ..." and "[1] S  ...").
    static std::string masked_scores(const std::string& text) {
        std::string out;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(pos, end - pos);
            const size_t close = line.find("] ");
            if (!line.empty() && line[0] == '[' && close != std::string::npos) {
                size_t from = close + 2;
                if (line.compare(from, 7, "Score: ") == 0) from += 7;
                const size_t to = line.find("  ", from);
                if (to != std::string::npos) line = line.substr(0, from) + "S" + line.substr(to);
            }
            out += line;
            if (end < text.size()) out += '\n';
            pos = end + 1;
        }
        return out;
    }
    // Puts the program's index back when it goes (a test's own index may use a file layer
    // that goes with the test).
    struct RestoreIndex {
        std::shared_ptr<KnowledgeIndex> saved = g_knowledge_index;
        ~RestoreIndex() {
            g_knowledge_index->stop();
            g_knowledge_index = saved;
        }
    };
    // Runs the queued worker and the result poll, as the window's timer would.
    std::string worker_result() {
        ports_.workers.run_all();
        on_result_poll_timer();
        return output();
    }

    std::filesystem::path docs_ = dir_ / "docs";
};

TEST_F(KnowledgeCommandsTest, EmbeddingServiceQuestionsAndStartWait) {
    const std::string no_service_box =
        "GPU Embedding Server is not running.\n\n[Yes] Start server and index with GPU embeddings\n"
        "[No] Index without embeddings (text search only)\n[Cancel] Cancel indexing\n\nServer: " +
        std::string(FakePorts::kClosedAddress) + "\nStart manually: python3 tools/embedding_server/server.py";
    const std::string failed_box =
        "Embedding server failed to start.\n\nPossible causes:\n- Python 3 not installed\n"
        "- PyTorch/sentence-transformers not installed\n- GPU driver issue\n\nContinue without GPU embeddings?";
    const std::string waiting = "[GPU] Starting embedding server...\nWaiting for server (up to 30 seconds)...\n";
    const std::string start_lines = "Starting disk indexing...\nScan paths:\n  " + docs_.string() +
                                    "\n  /nonexistent-root\n\nPhase 1: Scanning files\nPhase 2: Extracting text & "
                                    "chunking\nPhase 3: Skipped (no embedding server)\n\nUse 'index' again to check "
                                    "progress.\nUse 'index stop' to cancel.\n";
    struct Case {
        const char* what;
        std::vector<MessageAnswer> answers;
        std::string output;
        size_t boxes;
        size_t sleeps;
        bool starts;
    };
    const std::vector<Case> cases = {
        {"cancel", {MessageAnswer::Cancel}, "Indexing cancelled.\n", 1, 0, false},
        {"without embeddings", {MessageAnswer::No},
         "[!] Indexing without GPU embeddings.\n    Text search will work, but semantic search won't.\n\n" +
             start_lines,
         1, 0, true},
        {"start fails, stop", {MessageAnswer::Yes, MessageAnswer::No}, waiting + "Indexing cancelled.\n", 2, 15,
         false},
        {"start fails, go on", {MessageAnswer::Yes, MessageAnswer::Yes},
         waiting + "[!] Proceeding without GPU embeddings.\n    Text search will work, but semantic search won't.\n\n" +
             start_lines,
         2, 15, true},
    };
    for (const Case& c : cases) {
        g_knowledge_index = std::make_shared<KnowledgeIndex>();
        ports_.timers.periods.clear();
        ports_.sleeper.sleeps.clear();
        ports_.processes.detached.clear();
        shell_.fake_dialogs.boxes.clear();
        shell_.fake_dialogs.answers.assign(c.answers.begin(), c.answers.end());

        run("index " + docs_.string() + "  /nonexistent-root");
        EXPECT_EQ(output(), c.output) << c.what;
        ASSERT_EQ(shell_.fake_dialogs.boxes.size(), c.boxes) << c.what;
        EXPECT_EQ(shell_.fake_dialogs.boxes[0].title, "Embedding Server Status");
        EXPECT_EQ(shell_.fake_dialogs.boxes[0].text, no_service_box);
        EXPECT_EQ(shell_.fake_dialogs.boxes[0].icon, MessageIcon::Question);
        EXPECT_EQ(shell_.fake_dialogs.boxes[0].buttons, MessageButtons::YesNoCancel);
        if (c.boxes == 2) {
            EXPECT_EQ(shell_.fake_dialogs.boxes[1].title, "Server Start Failed");
            EXPECT_EQ(shell_.fake_dialogs.boxes[1].text, failed_box);
            EXPECT_EQ(shell_.fake_dialogs.boxes[1].icon, MessageIcon::Warning);
            EXPECT_EQ(shell_.fake_dialogs.boxes[1].buttons, MessageButtons::YesNo);
            ASSERT_EQ(ports_.processes.detached.size(), 1u) << c.what;
            EXPECT_EQ(ports_.processes.detached[0].argv,
                      (std::vector<std::string>{"python3", (dir_ / "tools/embedding_server/server.py").string(),
                                                "--port", "9", "--model", "all-MiniLM-L6-v2", "--device", "cuda"}));
            EXPECT_EQ(ports_.processes.detached[0].working_dir, dir_.string());
        } else {
            EXPECT_TRUE(ports_.processes.detached.empty()) << c.what;
        }
        EXPECT_EQ(ports_.sleeper.sleeps, std::vector<uint32_t>(c.sleeps, 2000u)) << c.what;
        EXPECT_EQ(ports_.timers.period(kIndexProgressTimer), c.starts ? 10000 : 0) << c.what;
        if (c.starts) wait_until_idle();
        EXPECT_EQ(g_knowledge_index->get_stats().total_files, c.starts ? 1u : 0u) << c.what;
    }
}

TEST_F(KnowledgeCommandsTest, ServiceThatComesUpDuringTheWaitIsUsed) {
    HttpTestServer server;
    std::atomic<int> probes{0};
    server.set_handler([&](const testing::RecordedRequest& r) {
        if (r.path() != "/health") return Reply::text(404, "");
        return ++probes <= 3 ? Reply::text(503, "starting") : Reply::json(R"({"status":"ok"})");
    });
    g_local_services.embedding_service = server.base_url();
    shell_.fake_dialogs.answers = {MessageAnswer::Yes};

    run("index " + docs_.string());
    EXPECT_EQ(output().rfind("[GPU] Starting embedding server...\nWaiting for server (up to 30 seconds)...\n"
                             "[GPU] Server started successfully!\n\nStarting disk indexing...\n",
                             0),
              0u)
        << output();
    EXPECT_NE(output().find("Phase 3: Generating embeddings (GPU)\n"), std::string::npos);
    EXPECT_EQ(ports_.sleeper.sleeps, (std::vector<uint32_t>{2000, 2000, 2000}));
    EXPECT_EQ(ports_.processes.detached.at(0).argv.at(3), std::to_string(server.port()));
    run("index stop");
}

TEST_F(KnowledgeCommandsTest, RunningIndexReportsProgressUntilStopped) {
    // The service answers its health probe but never an embedding request, so the run
    // stays in its embedding phase until it is stopped.
    HttpTestServer server;
    server.route("/health", Reply::json(R"({"status":"ok"})"));
    server.route("/embed_batch", Reply::stall());
    g_local_services.embedding_service = server.base_url();

    run("index " + docs_.string());
    EXPECT_EQ(output().rfind("[GPU] Embedding server: OK (RTX A2000 CUDA)\n\nStarting disk indexing...\n", 0), 0u);
    EXPECT_TRUE(shell_.fake_dialogs.boxes.empty());
    ASSERT_TRUE(g_knowledge_index->is_running());

    run("index /elsewhere /and-more");
    EXPECT_EQ(output().rfind("=== Indexing in progress ===\nPhase: ", 0), 0u) << output();
    EXPECT_EQ(ports_.timers.starts.size(), 1u);  // nothing new started

    const std::string before = output();
    on_index_progress_timer(shell_);
    EXPECT_EQ(output().rfind(before, 0), 0u);
    EXPECT_NE(output().find("\n[Phase ", before.size()), std::string::npos) << output();
    EXPECT_NE(transcript().find("\r\n[Phase "), std::string::npos);
    EXPECT_TRUE(ports_.timers.running(kIndexProgressTimer));

    run("index stop");
    EXPECT_EQ(output(), "Indexing stopped.\n");
    EXPECT_FALSE(g_knowledge_index->is_running());
    EXPECT_FALSE(ports_.timers.running(kIndexProgressTimer));
    run("index stop");
    EXPECT_EQ(output(), "Indexing stopped.\n");
}

// Hit lines of a long Hangul paragraph (3 bytes a syllable, so the 80-, 100- and 150-byte
// cuts and the 512-byte chunk bounds fall inside syllables) show whole characters only:
// every shown line and the transcript are valid UTF-8, and each cut line is as long as
// its cut allows.
TEST_F(KnowledgeCommandsTest, HangulHitLinesShowWholeCharactersOnly) {
    std::string paragraph;
    for (int i = 0; i < 40; ++i) paragraph += "김치는발효음식이다";
    set_paragraph_texts({paragraph.c_str(), paragraph.c_str()});
    std::filesystem::create_directories(docs_ / "ko");
    write_file(docs_ / "ko" / "kimchi.txt", paragraph);

    IndexConfig config;
    config.paths = {(docs_ / "ko").string()};
    config.skip_embedding = true;
    g_knowledge_index->start(config, nullptr);
    wait_until_idle();
    ASSERT_GT(g_knowledge_index->get_stats().total_chunks, 1u);

    // A hit line starts with `line_start`; its text follows `text_after` and holds at most
    // `max_bytes` bytes (the chunk texts are longer, so each is cut).
    const struct {
        const char* command;
        std::string line_start;
        std::string text_after;
        size_t max_bytes;
    } cases[] = {
        {"find 발효", "[", ": ", 80},
        {"김치는발효", "[", "] ", 100},  // no provider: a search of the document
        {"kbb 김치는발효음식이다", "    ", "    ", 150},
    };
    for (const auto& c : cases) {
        run(c.command);
        const std::string shown = output();
        EXPECT_EQ(shown.find("\uFFFD"), std::string::npos) << c.command << "\n" << shown;
        size_t hit_lines = 0;
        size_t pos = 0;
        while (pos < shown.size()) {
            const size_t end = std::min(shown.find('\n', pos), shown.size());
            const std::string line = shown.substr(pos, end - pos);
            pos = end + 1;
            if (line.rfind(c.line_start, 0) != 0) continue;
            const std::string text = line.substr(line.find(c.text_after) + c.text_after.size());
            EXPECT_LE(text.size(), c.max_bytes) << line;
            // Less only by the bytes of one cut syllable at each end.
            EXPECT_GT(text.size() + 5, c.max_bytes) << line;
            ++hit_lines;
        }
        EXPECT_GE(hit_lines, 2u) << c.command << "\n" << shown;
    }
    EXPECT_TRUE(utf8_is_valid(transcript()));
}

TEST_F(KnowledgeCommandsTest, MaintenanceAndSearchesOnAnEmptyIndex) {
    run("index stats");
    EXPECT_EQ(output(), "=== Index Statistics ===\nTotal files scanned: 0\nText files found: 0\nChunks created: 0\n"
                        "Total data: 0 MB\nIndex time: 0s\n");
    run("index load");
    EXPECT_EQ(output(), "No saved index found. Run 'index <path>' first.\n");
    run("kbb lighthouse");
    EXPECT_EQ(output(), "No results.\n");
    run("kbv lighthouse");  // the embedding service is unreachable: no hits, no hang
    EXPECT_EQ(output(), "No results.\n");

    run("kb lighthouse");
    EXPECT_EQ(g_spinner_text, "Searching \"lighthouse\" in 0 chunks...\n");
    EXPECT_EQ(ports_.timers.period(kResultPollTimer), 100);
    EXPECT_EQ(worker_result(), "No indexed results. Run 'index <path>' first.\n");
    run("knowledge two words");
    EXPECT_EQ(g_spinner_text, "Searching \"two words\" in 0 chunks...\n");
    ports_.workers.run_all();
    run("kbg cape");  // the waiting result is shown first, then the graph worker starts
    EXPECT_EQ(g_spinner_text, "Building knowledge graph...\n");
    EXPECT_EQ(ports_.timers.period(kResultPollTimer), 200);
    EXPECT_EQ(worker_result(), "No graph results.\n");
    EXPECT_NE(transcript().find("No indexed results. Run 'index <path>' first.\r\n"), std::string::npos);

    // "index clear" empties the index and stops the progress timer.
    ports_.timers.start(kIndexProgressTimer, 10000);
    run("index clear");
    EXPECT_EQ(output(), "Index cleared. All indexed data removed.\n");
    EXPECT_FALSE(ports_.timers.running(kIndexProgressTimer));

    std::filesystem::remove_all(dir_ / "logs");
    run("index save");
    EXPECT_EQ(output(), "Failed to save index.\n");
}

// Indexes a folder of real files with the real embedding service, drives timer 9001 to
// the end with the panel hidden, then searches in every way and reloads the saved index.
TEST_F(KnowledgeCommandsTest, EndToEndWithTheRealEmbeddingService) {
    testing::EmbeddingServiceProcess service(std::string(TIVRA_SOURCE_DIR) + "/tools/embedding_server/server.py");
    ASSERT_FALSE(service.url().empty()) << "the embedding service did not start";
    g_local_services.embedding_service = service.url();
    write_file(docs_ / "b.md", "# Orchard\nApple trees blossom in spring; the orchard smells of cider.");
    write_file(docs_ / "c.txt", "등대지기는 북쪽 곶을 지나는 모든 배를 기록한다. lighthouse");
    std::filesystem::create_directories(docs_ / ".git");
    write_file(docs_ / ".git" / "HEAD", "lighthouse ref");  // excluded

    run("index " + docs_.string());
    EXPECT_EQ(output().rfind("[GPU] Embedding server: OK (RTX A2000 CUDA)\n\n", 0), 0u) << output();
    EXPECT_NE(output().find("Phase 3: Generating embeddings (GPU)\n"), std::string::npos);

    toggle_prompt_panel(shell_);  // hidden: the finished run is still reported and saved
    ASSERT_EQ(prompt_ports().view, nullptr);
    wait_until_idle();
    on_index_progress_timer(shell_);
    EXPECT_FALSE(ports_.timers.running(kIndexProgressTimer));
    const IndexStats stats = g_knowledge_index->get_stats();
    EXPECT_EQ(stats.total_files, 3u);
    EXPECT_EQ(stats.total_chunks, 3u);
    const std::string done = "\r\n=== Indexing Complete ===\r\nFiles: 3 | Text: 3 | Chunks: 3\r\n";
    EXPECT_NE(transcript().find(done), std::string::npos) << transcript();
    EXPECT_NE(transcript().find("Ready! Use 'kb <query>' to search.\r\nIndex auto-saved (3 chunks)\r\n"),
              std::string::npos);
    ASSERT_TRUE(std::filesystem::exists(dir_ / "logs" / "index.vrlx"));

    toggle_prompt_panel(shell_);
    const std::string a_path = (docs_ / "a.txt").string();
    const std::string a_text = "The lighthouse keeper logs every ship that passes the northern cape.";
    const std::string b_path = (docs_ / "b.md").string();
    const std::string b_text = "# Orchard\nApple trees blossom in spring; the orchard smells of cider.";

    run("kb keeper");
    EXPECT_EQ(g_spinner_text, "Searching \"keeper\" in 3 chunks...\n");
    const std::string kb = worker_result();
    EXPECT_EQ(masked_scores(kb).rfind("=== Knowledge Search (Hybrid RAG 2.0): keeper ===\n\n[1] Score: S  File: " +
                                          a_path + "\n    " + a_text + "\n\n[2] Score: S  File: ",
                                      0),
              0u)
        << kb;

    run("kbb keeper");
    const std::string kbb = output();
    EXPECT_EQ(masked_scores(kbb),
              "=== BM25 Keyword Search: keeper ===\n\n[1] S  " + a_path + "\n    " + a_text + "\n\n");

    run("kbv apple orchard blossom");
    const std::string kbv = output();
    EXPECT_EQ(masked_scores(kbv).rfind("=== Vector Search: apple orchard blossom ===\n\n[1] S  " + b_path +
                                           "\n    " + b_text + "\n\n[2] S  ",
                                       0),
              0u)
        << kbv;

    run("kbg lighthouse");
    EXPECT_EQ(g_spinner_text, "Building knowledge graph...\n");
    const std::string kbg = worker_result();
    EXPECT_EQ(kbg.rfind("=== GraphRAG Search: lighthouse ===\n(Query expanded with related entities)\n\n[1] ", 0),
              0u)
        << kbg;
    run("kbg lighthouse");
    EXPECT_EQ(g_spinner_text, "Searching with GraphRAG...\n");
    EXPECT_EQ(worker_result(), kbg);

    // The saved file gives the same answers in a fresh index.
    g_knowledge_index = std::make_shared<KnowledgeIndex>();
    run("index load");
    EXPECT_EQ(output(), "Index loaded: " + (dir_ / "logs" / "index.vrlx").string() +
                            "\n  3 files, 3 text, 3 chunks\nReady! Use 'kb <query>' to search.\n");
    run("kbb keeper");
    EXPECT_EQ(output(), kbb);
    run("kbv apple orchard blossom");
    EXPECT_EQ(output(), kbv);
    run("kb keeper");
    EXPECT_EQ(worker_result(), kb);

    run("index save");
    EXPECT_EQ(output(), "Index saved: " + (dir_ / "logs" / "index.vrlx").string() + "\n  3 chunks, 3 files\n");
    run("index stats");
    EXPECT_NE(output().find("Chunks created: 3\n"), std::string::npos);
}

// A run over a folder with subfolders the user may not read names each of them in its report.
// The report of a run that ends while the panel is hidden goes to the transcript at once and
// is shown below the placeholder when the panel is next opened; with the panel shown it is
// appended to the output. Either way it is shown once.
TEST_F(KnowledgeCommandsTest, TheReportNamesUnreadableFoldersAndWaitsForAHiddenPanel) {
    std::filesystem::create_directories(docs_ / "private");
    std::filesystem::create_directories(docs_ / "mail");
    write_file(docs_ / "private" / "p.txt", "secret notes");
    write_file(docs_ / "mail" / "m.txt", "letters");
    // The user may read neither folder (refused by the file layer, as root reads every folder).
    struct Refusing final : testing::ForwardingFileSystem {
        std::set<std::string> refused;
        int list_dir(const std::string& dir, std::vector<std::string>& names) override {
            if (refused.count(dir) == 0) return ForwardingFileSystem::list_dir(dir, names);
            names.clear();
            return EACCES;
        }
    } layer;
    layer.refused = {(docs_ / "private").string(), (docs_ / "mail").string()};
    RestoreIndex restore;  // before the layer goes

    for (const bool hidden : {true, false}) {
        const std::string what = hidden ? "hidden" : "shown";
        g_knowledge_index = std::make_shared<KnowledgeIndex>(layer);
        shell_.fake_dialogs.answers = {MessageAnswer::No};  // no embedding service: text search only
        run("index " + docs_.string());
        const std::string started = output();
        const size_t transcript_before = transcript().size();
        if (hidden) toggle_prompt_panel(shell_);
        wait_until_idle();
        on_index_progress_timer(shell_);
        EXPECT_FALSE(ports_.timers.running(kIndexProgressTimer)) << what;

        const std::string block = format_index_complete_block(g_knowledge_index->get_stats()) +
                                  "Index auto-saved (1 chunks)\r\n";
        for (const char* folder : {"mail", "private"}) {
            const std::string line =
                "[!] Skipped (cannot be read): " + (docs_ / folder).string() + ": Permission denied\r\n";
            EXPECT_NE(block.find(line), std::string::npos) << what << "\n" << block;
        }
        EXPECT_EQ(transcript().substr(transcript_before), block) << what;
        if (hidden) {
            toggle_prompt_panel(shell_);
            EXPECT_EQ(output(), std::string(kOutputPlaceholder) + "\n\n" + block) << what;
            toggle_prompt_panel(shell_);
            toggle_prompt_panel(shell_);
            EXPECT_EQ(output(), kOutputPlaceholder) << what;  // shown once
        } else {
            std::string shown = block;  // the view shows each CR LF as a line feed
            for (size_t at; (at = shown.find("\r\n")) != std::string::npos;) shown.erase(at, 1);
            EXPECT_EQ(output(), started + shown) << what;
        }
    }
}

// A run stopped while its scan lists a private folder leaves nothing of that folder: not in the
// statistics, nor in the next run over another folder, its report, its searches or the index
// file it saves.
TEST_F(KnowledgeCommandsTest, AStoppedRunStaysOutOfTheNextRunOverAnotherFolder) {
    const std::filesystem::path stopped = dir_ / "private";
    std::filesystem::create_directories(stopped / "zsub");
    write_file(stopped / "big.txt", std::string(3 * 1048576, 'x'));  // counts 3 MB when listed
    write_file(stopped / "secret.txt", "quokka");
    testing::StopWhenListing layer;
    layer.stop_at = (stopped / "zsub").string();
    RestoreIndex restore;
    g_knowledge_index = std::make_shared<KnowledgeIndex>(layer);
    layer.index = g_knowledge_index.get();
    shell_.fake_dialogs.answers = {MessageAnswer::No, MessageAnswer::No};  // text search only

    run("index " + stopped.string());
    wait_until_idle();
    run("index stop");
    EXPECT_EQ(output(), "Indexing stopped.\n");
    run("index stats");
    EXPECT_EQ(output(), format_index_stats(IndexStats{}));

    run("index " + docs_.string());
    wait_until_idle();
    on_index_progress_timer(shell_);
    EXPECT_NE(output().find("=== Indexing Complete ===\nFiles: 1 | Text: 1 | Chunks: 1\nData: 0 MB"),
              std::string::npos)
        << output();
    EXPECT_NE(output().find("Index auto-saved (1 chunks)\n"), std::string::npos) << output();
    run("kbb quokka");
    EXPECT_EQ(output(), "No results.\n");
    g_knowledge_index = std::make_shared<KnowledgeIndex>();  // the saved file, read into a new index
    run("index load");
    EXPECT_NE(output().find("\n  1 files, 1 text, 1 chunks\n"), std::string::npos) << output();
    run("kbb quokka");
    EXPECT_EQ(output(), "No results.\n");
}

// A run that ended before the progress timer's next tick is reported and its index saved when
// "index" comes first: "index" alone starts nothing more, and "index <folder>" starts its run
// after the report, so that neither takes the report and the save of the run before.
TEST_F(KnowledgeCommandsTest, IndexAfterARunEndedUnreportedReportsItFirst) {
    const std::filesystem::path other = dir_ / "other";
    std::filesystem::create_directories(other);
    write_file(other / "b.txt", "The ferryman counts the gulls on the southern pier.");
    const std::filesystem::path index_file = dir_ / "logs" / "index.vrlx";
    struct Case {
        std::string command;
        bool starts;  // whether a new run starts after the report
    };
    const Case cases[] = {{"index", false}, {"index " + other.string(), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        RestoreIndex restore;
        g_knowledge_index = std::make_shared<KnowledgeIndex>();
        std::filesystem::remove(index_file);
        shell_.fake_dialogs.answers = {MessageAnswer::No, MessageAnswer::No};  // text search only
        run("index " + docs_.string());
        wait_until_idle();
        ASSERT_TRUE(ports_.timers.running(kIndexProgressTimer));  // the tick has not come yet

        run(c.command);
        const std::string shown = output();
        const size_t report = shown.find("=== Indexing Complete ===\nFiles: 1 | Text: 1 | Chunks: 1\n");
        ASSERT_NE(report, std::string::npos) << shown;
        EXPECT_NE(shown.find("Index auto-saved (1 chunks)\n"), std::string::npos) << shown;
        EXPECT_TRUE(std::filesystem::exists(index_file));
        const size_t started = shown.find("Starting disk indexing...");
        EXPECT_EQ(started != std::string::npos, c.starts) << shown;
        if (c.starts) {
            EXPECT_GT(started, report) << shown;
        }
        EXPECT_EQ(ports_.timers.running(kIndexProgressTimer), c.starts);
        wait_until_idle();
        if (c.starts) {
            EXPECT_EQ(g_knowledge_index->get_stats().total_files, 2u);
        }
    }
}

// A run that ended before the progress timer's tick is reported while another command's worker
// runs, whether "index" or the tick comes first: the transcript has the report at once, the
// index file is saved, and the output shows the report below the command's result (the spinner
// in between does not wipe it), once.
TEST_F(KnowledgeCommandsTest, ARunEndedWhileACommandRunsIsReportedBelowItsResult) {
    const std::filesystem::path index_file = dir_ / "logs" / "index.vrlx";
    struct Case {
        const char* what;
        std::function<void()> report;
    };
    const Case cases[] = {
        {"index typed", [&] { run("index"); }},
        {"the timer's tick", [&] { on_index_progress_timer(shell_); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RestoreIndex restore;
        g_knowledge_index = std::make_shared<KnowledgeIndex>();
        std::filesystem::remove(index_file);
        shell_.fake_dialogs.answers = {MessageAnswer::No};  // text search only
        run("index " + docs_.string());
        wait_until_idle();
        ASSERT_TRUE(ports_.timers.running(kIndexProgressTimer));
        run("kbb lighthouse");
        const std::string found = output();
        run("kb lighthouse");  // its worker waits until the test runs it
        ASSERT_TRUE(prompt_worker_running());
        const size_t transcript_before = transcript().size();

        c.report();
        EXPECT_FALSE(ports_.timers.running(kIndexProgressTimer));
        EXPECT_TRUE(std::filesystem::exists(index_file));
        const std::string block = "=== Indexing Complete ===\r\nFiles: 1 | Text: 1 | Chunks: 1\r\n";
        EXPECT_NE(transcript().find(block, transcript_before), std::string::npos) << transcript();
        on_result_poll_timer();  // a spinner frame

        const std::string shown = worker_result();
        const size_t result = shown.find("=== Knowledge Search (Hybrid RAG 2.0): lighthouse ===");
        const size_t report = shown.find("=== Indexing Complete ===\nFiles: 1 | Text: 1 | Chunks: 1\n");
        ASSERT_NE(result, std::string::npos) << shown;
        ASSERT_NE(report, std::string::npos) << shown;
        EXPECT_GT(report, result) << shown;
        EXPECT_NE(shown.find("Index auto-saved (1 chunks)\n", report), std::string::npos) << shown;
        toggle_prompt_panel(shell_);
        toggle_prompt_panel(shell_);
        EXPECT_EQ(output(), kOutputPlaceholder);  // shown once
        EXPECT_NE(found, "No results.\n");
    }
}

// "index clear" removes the index file the program saves, so that a new start loads nothing of
// what was cleared: after an auto-save, while a later run still goes on or after it ended
// unreported (neither is reported or saved afterwards), and with no file at all.
TEST_F(KnowledgeCommandsTest, IndexClearLeavesNothingForTheNextStart) {
    const std::filesystem::path index_file = dir_ / "logs" / "index.vrlx";
    const std::filesystem::path later = dir_ / "later";
    std::filesystem::create_directories(later);
    write_file(later / "l.txt", "The lighthouse lamp is lit at dusk.");
    // Answers the health probe and never an embedding request: a run stays in its embedding phase.
    HttpTestServer stalling;
    stalling.route("/health", Reply::json(R"({"status":"ok"})"));
    stalling.route("/embed_batch", Reply::stall());
    enum class Later { None, Running, EndedUnreported };  // a run after the auto-save
    struct Case {
        const char* what;
        bool saved;  // a finished run auto-saved the index first
        Later later;
    };
    const Case cases[] = {
        {"after an auto-save", true, Later::None},
        {"while a later run goes on", true, Later::Running},
        {"after a later run ended unreported", true, Later::EndedUnreported},
        {"with no saved file", false, Later::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RestoreIndex restore;
        g_knowledge_index = std::make_shared<KnowledgeIndex>();
        std::filesystem::remove(index_file);
        g_local_services.embedding_service = FakePorts::kClosedAddress;
        if (c.saved) {
            shell_.fake_dialogs.answers = {MessageAnswer::No};  // text search only
            run("index " + docs_.string());
            wait_until_idle();
            on_index_progress_timer(shell_);
            ASSERT_NE(output().find("Index auto-saved (1 chunks)"), std::string::npos) << output();
            ASSERT_TRUE(std::filesystem::exists(index_file));
        }
        if (c.later == Later::Running) {
            g_local_services.embedding_service = stalling.base_url();
            run("index " + later.string());
            ASSERT_TRUE(g_knowledge_index->is_running());
        } else if (c.later == Later::EndedUnreported) {
            shell_.fake_dialogs.answers = {MessageAnswer::No};
            run("index " + later.string());
            wait_until_idle();
            ASSERT_TRUE(ports_.timers.running(kIndexProgressTimer));  // the tick has not come yet
        }

        run("index clear");
        EXPECT_EQ(output(), "Index cleared. All indexed data removed.\n");
        EXPECT_FALSE(std::filesystem::exists(index_file));
        EXPECT_FALSE(g_knowledge_index->is_running());
        EXPECT_FALSE(ports_.timers.running(kIndexProgressTimer));
        EXPECT_FALSE(g_knowledge_index->has_index());

        // A new start of the program.
        g_knowledge_index = std::make_shared<KnowledgeIndex>();
        const size_t before = whole_transcript().size();
        init_session();
        EXPECT_FALSE(g_knowledge_index->has_index());
        EXPECT_EQ(whole_transcript().find("[Auto-loaded]", before), std::string::npos);
        run("kbb lighthouse");
        EXPECT_EQ(output(), "No results.\n");
    }
}

// When the index file cannot be removed, "index clear" says so, naming the file and the reason,
// and does not claim that everything is gone: the next start does load the file again.
TEST_F(KnowledgeCommandsTest, IndexClearNamesAFileItCannotRemove) {
    const std::filesystem::path index_file = dir_ / "logs" / "index.vrlx";
    RestoreIndex restore;
    g_knowledge_index = std::make_shared<KnowledgeIndex>();
    shell_.fake_dialogs.answers = {MessageAnswer::No};
    run("index " + docs_.string());
    wait_until_idle();
    on_index_progress_timer(shell_);
    ASSERT_TRUE(std::filesystem::exists(index_file));
    namespace fs = std::filesystem;
    const fs::perms read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir_ / "logs", read_only);
    {
        testing::AsOrdinaryUser user;  // permissions do not bind the superuser
        ASSERT_TRUE(user.ok());
        run("index clear");
    }
    fs::permissions(dir_ / "logs", fs::perms::owner_all | read_only);
    EXPECT_EQ(output(), "[!] Index cleared in memory, but the saved index " + index_file.string() +
                            " could not be removed: Permission denied\n    The next start loads it again.\n");
    EXPECT_FALSE(g_knowledge_index->has_index());
    EXPECT_TRUE(std::filesystem::exists(index_file));
    g_knowledge_index = std::make_shared<KnowledgeIndex>();
    init_session();
    EXPECT_TRUE(g_knowledge_index->has_index());
}

TEST_F(KnowledgeCommandsTest, BareIndexScansTheHomeFolder) {
    shell_.fake_dialogs.answers = {MessageAnswer::No};
    run("index");
    const std::string home = platform::user_home_folder();
    ASSERT_FALSE(home.empty());
    EXPECT_NE(output().find("Scan paths:\n  " + home + "\n\nPhase 1"), std::string::npos) << output();
    run("index stop");
}

}  // namespace
}  // namespace tivra
