// The indexing worker: phases, progress, filters, embedding failures and stopping.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "knowledge/knowledge_index.h"
#include "tests/knowledge/index_fixture.h"
#include "tests/support/files.h"
#include "tests/support/forwarding_file_system.h"
#include "tests/support/http_test_server.h"
#include "tests/support/stop_run.h"
#include "tests/support/deadline.h"

namespace tivra {
namespace {

namespace fs = std::filesystem;
using testing::HttpTestServer;
using testing::IndexBytes;
using testing::RecordedRequest;
using testing::Reply;
using testing::TempDir;
using testing::write_file;

// Waits (bounded) for the worker to finish; true when it did.
bool wait_idle(const KnowledgeIndex& index) {
    for (int i = 0; i < 6000 && index.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !index.is_running();
}

template <typename Pred>
bool wait_for(Pred pred) {
    for (int i = 0; i < 6000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
}

// Records every phase message the callback reports, in order, without repeats.
struct PhaseLog {
    std::mutex m;
    std::vector<std::string> names;
    ProgressCallback callback() {
        return [this](const IndexProgress& p) {
            std::lock_guard lock(m);
            if (names.empty() || names.back() != p.phase_name) names.push_back(p.phase_name);
        };
    }
    std::vector<std::string> get() {
        std::lock_guard lock(m);
        return names;
    }
};

// The texts of an embedding request's body (the test texts hold no quotes or escapes).
std::vector<std::string> texts_of(const std::string& body) {
    std::vector<std::string> texts;
    const size_t close = body.find(']');
    for (size_t open = body.find('"', body.find('[')); open < close; open = body.find('"', open + 1)) {
        const size_t end = body.find('"', open + 1);
        texts.push_back(body.substr(open + 1, end - open - 1));
        open = end;
    }
    return texts;
}

// A fake embedding service, with a health route: for each text of a batch, the row that `row`
// gives for the text and the number of the call, by default [call, 1]. From call
// `stall_from_call` on it never answers, and from `fail_from_call` on it fails.
struct FakeService {
    std::atomic<int> embed_calls{0};
    std::atomic<int> fail_from_call{1 << 30};
    std::atomic<int> stall_from_call{1 << 30};
    std::function<std::string(const std::string& text, int call)> row = [](const std::string&, int call) {
        return "[" + std::to_string(call) + ",1]";
    };
    HttpTestServer server;  // last: stopped before the counters it uses go away

    FakeService() {
        server.route("/health", Reply::json("{\"status\":\"ok\"}"));
        server.set_handler([this](const RecordedRequest& r) {
            if (r.path() != "/embed_batch") return Reply::text(404, "no");
            const int call = ++embed_calls;
            if (call >= stall_from_call.load()) return Reply::stall();
            if (call >= fail_from_call.load()) return Reply::text(500, "down");
            std::string body = "{\"embeddings\":[";
            for (const std::string& text : texts_of(r.body)) {
                body += (body.back() == '[' ? "" : ",") + row(text, call);
            }
            return Reply::json(body + "]}");
        });
    }
    std::string url() const { return server.base_url(); }
    // The texts of every embedding request so far, in order.
    std::vector<std::string> texts_received() const {
        std::vector<std::string> all;
        for (const RecordedRequest& r : server.requests()) {
            if (r.path() != "/embed_batch") continue;
            for (std::string& text : texts_of(r.body)) all.push_back(std::move(text));
        }
        return all;
    }
};

// Refuses to list the folders it is given, each with its error; every other call is passed on.
class RefusingFileSystem final : public testing::ForwardingFileSystem {
public:
    explicit RefusingFileSystem(std::map<std::string, int> refused) : refused_(std::move(refused)) {}
    int list_dir(const std::string& dir, std::vector<std::string>& names) override {
        const auto it = refused_.find(dir);
        if (it == refused_.end()) return ForwardingFileSystem::list_dir(dir, names);
        names.clear();
        return it->second;
    }

private:
    const std::map<std::string, int> refused_;
};

IndexConfig config_for(const std::string& root, const std::string& url = "http://127.0.0.1:9") {
    IndexConfig c;
    c.paths = {root};
    c.embedding_url = url;
    return c;
}

TEST(Worker, ProgressBeforeAnyRunIsEmpty) {
    KnowledgeIndex index;
    const IndexProgress p = index.get_progress();
    EXPECT_EQ(p.phase, 0);
    EXPECT_EQ(p.phase_name, "");
    EXPECT_EQ(p.files_total + p.files_done + p.chunks + p.embedded, 0u);
    EXPECT_EQ(p.percent, 0.0f);
    EXPECT_FALSE(index.is_running());
    EXPECT_FALSE(index.has_index());
    index.stop();  // no worker: returns at once
}

TEST(Worker, RunReportsEveryPhaseAndASecondRunAddsNothing) {
    TempDir dir;
    write_file(dir / "docs/a.txt", "alpha beta gamma");
    write_file(dir / "docs/sub/b.md", "delta epsilon");
    IndexConfig config = config_for(dir / "docs");
    config.skip_embedding = true;
    KnowledgeIndex index;
    PhaseLog log;
    index.start(config, log.callback());
    ASSERT_TRUE(wait_idle(index));
    EXPECT_EQ(
        log.get(),
        (std::vector<std::string>{
            "Scanning files...", "Scan complete: 2 files", "Extracting text...",
            "Extracting text... (2 text files of 2 total, 2 ext types, config exts: 29) | .txt:1 | .md:1",
            "Extracted 2 chunks", "Embedding skipped (skip_embedding=true)", "Complete"}));
    IndexProgress p = index.get_progress();
    EXPECT_EQ(p.phase, 4);
    EXPECT_EQ(p.percent, 100.0f);
    EXPECT_EQ(p.eta_s, 0.0);
    EXPECT_EQ(p.files_done, 2u);
    IndexStats s = index.get_stats();
    EXPECT_EQ(s.total_files, 2u);
    EXPECT_EQ(s.text_files, 2u);
    EXPECT_EQ(s.total_chunks, 2u);
    EXPECT_EQ(s.total_bytes, 16u + 13u);

    PhaseLog second;
    index.start(config, second.callback());
    ASSERT_TRUE(wait_idle(index));
    // The chunks still have no rows, so phase 3 is skipped again.
    EXPECT_EQ(second.get(),
              (std::vector<std::string>{"Scanning files...", "Scan complete: 2 files", "Extracting text...",
                                        "Extracting text... (0 text files of 0 total, 0 ext types, "
                                        "config exts: 29)",
                                        "Extracted 2 chunks", "Embedding skipped (skip_embedding=true)",
                                        "Complete"}));
    s = index.get_stats();
    EXPECT_EQ(s.total_files, 2u);
    EXPECT_EQ(s.total_chunks, 2u);
    EXPECT_EQ(s.total_bytes, 29u);

    index.clear();
    EXPECT_FALSE(index.has_index());
    EXPECT_EQ(index.get_stats().total_bytes, 0u);
    EXPECT_EQ(index.get_progress().phase_name, "Complete");
}

TEST(Worker, ScanFiltersFiles) {
    TempDir dir;
    const std::string root = dir / "root";
    const std::string text = "plain words here";
    write_file(root + "/README.TXT", text);
    write_file(root + "/.bashrc", text);
    write_file(root + "/a.tar.gz", text);
    write_file(root + "/Makefile", text);
    write_file(root + "/photo.png", text);
    write_file(root + "/exact.txt", std::string(100, 'x'));
    write_file(root + "/over.txt", std::string(101, 'x'));
    write_file(root + "/skipme/c.txt", text);
    write_file(dir / "outside/target.txt", text);
    fs::create_symlink(dir / "outside/target.txt", root + "/link.txt");
    fs::create_symlink(dir / "outside", root + "/dirlink");  // folder links are not followed
    fs::create_symlink(root, root + "/loop");                // nor is a loop
    fs::create_symlink(root + "/missing.txt", root + "/broken.txt");
    ASSERT_EQ(mkfifo((root + "/pipe.txt").c_str(), 0600), 0);

    IndexConfig config = config_for(root);
    config.max_file_size = 100;
    config.excludes = {"skipme"};
    config.skip_embedding = true;
    KnowledgeIndex index;
    index.start(config, {});
    ASSERT_TRUE(wait_idle(index));
    std::set<std::string> listed;
    for (const auto& hit : index.search_bm25("plain xxxx", 100)) listed.insert(fs::path(hit.path).filename());
    EXPECT_EQ(listed, (std::set<std::string>{"README.TXT", "exact.txt", "link.txt"}));
    EXPECT_EQ(index.get_stats().total_files, 3u);

    // An empty exclude string excludes everything.
    KnowledgeIndex none;
    config.excludes = {""};
    none.start(config, {});
    ASSERT_TRUE(wait_idle(none));
    EXPECT_EQ(none.get_stats().total_files, 0u);
    EXPECT_EQ(none.get_progress().phase_name, "Complete");
}

TEST(Worker, HugeFilesAreSkippedAboveTheLimitAndReadOnlyToTheCapBelowIt) {
    TempDir dir;
    // Sparse files: 1024 bytes of text, then a hole of zeros up to the size.
    const auto sparse = [&](const std::string& name, uint64_t size) {
        std::string head;
        while (head.size() < 1024) head += "huge words ";
        head.resize(1024);
        write_file(dir / ("r/" + name), head);
        fs::resize_file(dir / ("r/" + name), size);
    };
    sparse("at-limit.txt", 52428800);
    sparse("over-limit.txt", 52428801);
    IndexConfig config = config_for(dir / "r");
    config.skip_embedding = true;
    KnowledgeIndex index;
    index.start(config, {});
    ASSERT_TRUE(wait_idle(index));
    const IndexStats stats = index.get_stats();
    EXPECT_EQ(stats.total_files, 1u);
    EXPECT_EQ(stats.total_bytes, 52428800u);
    // The accepted text is the first 100000 bytes: 1024 of words and the rest zeros.
    const auto hits = index.search_bm25("huge", 1000);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(fs::path(hits[0].path).filename(), "at-limit.txt");
    ASSERT_TRUE(index.save_index(dir / "i.vrlx"));
    EXPECT_LT(fs::file_size(dir / "i.vrlx"), 200000u);
}

TEST(Worker, UnreadableFilesAndFoldersArePassedOver) {
    TempDir dir;
    const std::string root = dir / "r";
    write_file(root + "/ok.txt", "readable words");
    write_file(root + "/secret.txt", "hidden words");
    write_file(root + "/locked/inner.txt", "hidden words");
    write_file(root + "/listable/inner.txt", "hidden words");
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(root + "/secret.txt", fs::perms::none);
    fs::permissions(root + "/locked", fs::perms::none);
    // Its names can be listed, but without search permission none of its files can be opened.
    fs::permissions(root + "/listable", fs::perms::owner_read | fs::perms::others_read);
    // Permissions do not bind the superuser: the run has an ordinary user's file-system ids,
    // which the worker's thread takes from the thread that starts it.
    {
        testing::AsOrdinaryUser user;
        ASSERT_TRUE(user.ok());
        IndexConfig config = config_for(root);
        config.skip_embedding = true;
        KnowledgeIndex index;
        index.start(config, {});
        ASSERT_TRUE(wait_idle(index));
        // ok.txt and secret.txt are listed; the two folders are skipped and named; only ok.txt
        // yields text.
        const IndexStats stats = index.get_stats();
        EXPECT_EQ(stats.total_files, 2u);
        EXPECT_EQ(stats.total_chunks, 1u);
        EXPECT_EQ(index.search_bm25("hidden", 5).size(), 0u);
        EXPECT_EQ(index.get_progress().phase, 4);
        std::set<std::string> named(stats.unreadable_folders.begin(), stats.unreadable_folders.end());
        EXPECT_EQ(named, (std::set<std::string>{root + "/listable: Permission denied",
                                                root + "/locked: Permission denied"}));
        EXPECT_TRUE(stats.scan_errors.empty());
    }
    fs::permissions(root + "/locked", fs::perms::owner_all);
    fs::permissions(root + "/listable", fs::perms::owner_all);
}

// Folders the user may not read are passed over, each named with the reason, at any depth and
// as roots; the rest of the run goes on. A folder whose every file the excludes leave out is
// not named: nothing in it is missed.
TEST(Worker, FoldersThatMayNotBeReadAreSkippedAndNamed) {
    TempDir dir;
    const std::string r = dir / "r";
    const std::string r2 = dir / "r2";
    write_file(r + "/a.txt", "alpha");
    write_file(r + "/docs/b.txt", "bravo");
    write_file(r + "/docs/private/c.txt", "charlie");
    write_file(r + "/mail/d.txt", "delta");
    write_file(r + "/cache/objects/e.txt", "echo");
    write_file(r2 + "/f.txt", "foxtrot");
    const std::string denied = ": Permission denied";

    struct Case {
        const char* what;
        std::vector<std::string> refused;
        std::set<std::string> named;
        std::set<std::string> indexed;  // the words a keyword search finds
    };
    const std::vector<Case> cases = {
        {"none", {}, {}, {"alpha", "bravo", "charlie", "delta", "foxtrot"}},
        {"a nested folder",
         {r + "/docs/private"},
         {r + "/docs/private" + denied},
         {"alpha", "bravo", "delta", "foxtrot"}},
        {"several folders and a root",
         {r + "/docs", r + "/mail", r2},
         {r + "/docs" + denied, r + "/mail" + denied, r2 + denied},
         {"alpha"}},
        {"a root", {r}, {r + denied}, {"foxtrot"}},
        {"a folder the excludes cover",
         {r + "/cache/objects"},
         {},
         {"alpha", "bravo", "charlie", "delta", "foxtrot"}},
    };
    for (const Case& c : cases) {
        std::map<std::string, int> refused;
        for (const std::string& folder : c.refused) refused[folder] = EACCES;
        RefusingFileSystem layer(refused);
        IndexConfig config = config_for(r);
        config.paths.push_back(r2);
        config.excludes = {"/cache/"};
        config.skip_embedding = true;
        KnowledgeIndex index(layer);
        index.start(config, {});
        ASSERT_TRUE(wait_idle(index)) << c.what;
        const IndexStats stats = index.get_stats();
        // The walk's order within a folder is the listing's, so the names are compared as a set.
        EXPECT_EQ(std::set<std::string>(stats.unreadable_folders.begin(), stats.unreadable_folders.end()),
                  c.named)
            << c.what;
        EXPECT_EQ(stats.unreadable_folders.size(), c.named.size()) << c.what;
        EXPECT_TRUE(stats.scan_errors.empty()) << c.what;
        EXPECT_EQ(index.get_progress().phase, 4) << c.what;
        std::set<std::string> found;
        for (const char* word : {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"})
            if (!index.search_bm25(word, 5).empty()) found.insert(word);
        EXPECT_EQ(found, c.indexed) << c.what;
        EXPECT_EQ(stats.total_files, c.indexed.size()) << c.what;
    }
}

// A scan that fails part-way (here a folder that cannot be listed) or cannot begin (a missing
// root, a root that is a file) names the root and the reason, and the last path the scan
// reached, in the run's statistics; the run still completes with the files it listed. A folder
// that went away since its parent was listed is passed over without ending its root's scan.
TEST(Worker, AFolderThatCannotBeScannedWholeIsNamedWithTheReason) {
    TempDir dir;
    const std::string root = dir / "r";
    write_file(root + "/failing/x.txt", "w");
    write_file(dir / "r2/y.txt", "w");
    write_file(dir / "r2/gone/z.txt", "w");
    write_file(dir / "plain.txt", "a file named as a folder");
    IndexConfig config = config_for(root);
    config.paths.push_back(dir / "r2");
    config.paths.push_back(dir / "missing");
    config.paths.push_back(dir / "plain.txt");
    config.skip_embedding = true;
    RefusingFileSystem layer({{root + "/failing", EIO}, {dir / "r2/gone", ENOENT}});
    KnowledgeIndex index(layer);
    index.start(config, {});
    ASSERT_TRUE(wait_idle(index));
    const IndexStats stats = index.get_stats();
    EXPECT_EQ(stats.total_files, 1u);  // r2/y.txt
    EXPECT_EQ(index.get_progress().phase, 4);
    EXPECT_EQ(stats.scan_errors,
              (std::vector<std::string>{root + ": Input/output error (after " + root + "/failing)",
                                        dir / "missing: No such file or directory",
                                        dir / "plain.txt: Not a directory"}));
    EXPECT_TRUE(stats.unreadable_folders.empty());

    // A run without such a folder reports none.
    IndexConfig sound = config_for(root);
    sound.skip_embedding = true;
    KnowledgeIndex plain;
    plain.start(sound, {});
    ASSERT_TRUE(wait_idle(plain));
    EXPECT_EQ(plain.get_stats().total_files, 1u);
    EXPECT_TRUE(plain.get_stats().scan_errors.empty());
}

TEST(Worker, ExtractRejectsBinaryContentAndCutsLongText) {
    TempDir dir;
    const std::string root = dir / "root";
    // 120000 bytes of Hangul; the syllable just before byte 100000 is 다, the one across it 나.
    std::string hangul;
    for (int i = 0; i < 33332; ++i) hangul += "가";
    hangul += "다나";
    for (int i = 0; i < 6666; ++i) hangul += "가";
    write_file(root + "/hangul.txt", hangul);
    write_file(root + "/mostly-printable.txt", std::string(1000, 'a') + std::string(1000, '\x01'));
    write_file(root + "/control.txt", std::string(999, 'a') + std::string(1001, '\x01'));
    write_file(root + "/nuls.txt", std::string(11, '\0') + std::string(500, 'a'));
    write_file(root + "/fake.pdf", "not a pdf at all");
    write_file(root + "/empty.txt", "");
    IndexConfig config = config_for(root);
    config.skip_embedding = true;
    KnowledgeIndex index;
    PhaseLog log;
    index.start(config, log.callback());
    ASSERT_TRUE(wait_idle(index));
    EXPECT_EQ(index.get_progress().files_done, 6u);
    const auto hits = index.search_bm25("a 가", 1000);
    std::map<std::string, uint64_t> bytes_per_file;
    for (const auto& h : hits) bytes_per_file[fs::path(h.path).filename()] += 1;
    EXPECT_EQ(bytes_per_file.count("control.txt"), 0u);
    EXPECT_EQ(bytes_per_file.count("nuls.txt"), 0u);
    EXPECT_GT(bytes_per_file.count("mostly-printable.txt"), 0u);
    // The Hangul text is cut at byte 99999, before the character that crosses 100000.
    EXPECT_FALSE(index.search_bm25("다", 10).empty());
    EXPECT_TRUE(index.search_bm25("나", 10).empty());
    EXPECT_EQ(log.get().back(), "Complete");
}

// However many of a run's folders lead to a file, the run lists, extracts and counts it once;
// a second run over the same folders adds nothing. A folder inside another, named through a
// link, keeps its own name where the excludes leave it out under the other's.
TEST(Worker, OverlappingFoldersTakeEachFileOnce) {
    TempDir dir;
    const std::string r = dir / "r";
    write_file(r + "/a.txt", "alpha words");
    write_file(r + "/inner/b.txt", "bravo words");
    write_file(r + "/inner/deeper/c.txt", "charlie words");
    write_file(r + "/private/d.txt", "delta words");
    const std::string link = dir / "link";  // leads to the folder
    fs::create_symlink(r, link);
    const std::string shared = dir / "shared";  // leads to its private folder
    fs::create_symlink(r + "/private", shared);
    struct Case {
        const char* what;
        std::vector<std::string> paths;
        std::vector<std::string> excludes;
    };
    const Case cases[] = {
        {"one folder named twice", {r, r}, {}},
        {"one inside another", {r, r + "/inner"}, {}},
        {"the inner one first", {r + "/inner/deeper", r + "/inner", r}, {}},
        {"named with a trailing slash", {r + "/", r}, {}},
        {"named with a dot", {r + "/./inner", r}, {}},
        {"named through a link", {r, link}, {}},
        {"inside, through a link", {link + "/inner", r}, {}},
        {"inside a link", {r + "/inner", link + "/"}, {}},
        {"inside, through a link, left out under the other's name", {r, shared, r}, {"private"}},
    };
    const uint64_t bytes = 11 + 11 + 13 + 11;
    for (const Case& c : cases) {
        IndexConfig config = config_for(r);
        config.paths = c.paths;
        config.excludes = c.excludes;
        config.skip_embedding = true;
        KnowledgeIndex index;
        for (const char* round : {"first run", "second run"}) {
            index.start(config, {});
            ASSERT_TRUE(wait_idle(index)) << c.what;
            const IndexStats s = index.get_stats();
            EXPECT_EQ(s.total_files, 4u) << c.what << ", " << round;
            EXPECT_EQ(s.total_chunks, 4u) << c.what << ", " << round;
            EXPECT_EQ(s.total_bytes, bytes) << c.what << ", " << round;
            for (const char* word : {"alpha", "bravo", "charlie", "delta"})
                EXPECT_EQ(index.search_bm25(word, 10).size(), 1u) << c.what << ", " << round << ": " << word;
        }
    }
}

TEST(Worker, EntriesFromAnIndexFileAreCheckedAgainstTheConfiguration) {
    TempDir dir;
    write_file(dir / "secret/id_rsa", "PRIVATE KEY material");
    write_file(dir / "secret/big.txt", std::string(5000, 'b'));
    write_file(dir / "secret/ok.txt", "fine words");
    ASSERT_EQ(mkfifo((dir / "secret/pipe.txt").c_str(), 0600), 0);
    IndexBytes b;
    b.header(4, 0, 0, 384);
    b.str(dir / "secret/id_rsa").u8(1).u64(20).str(".txt");   // claims to be a text file
    b.str(dir / "secret/big.txt").u8(1).u64(10).str(".txt");  // grew past the limit
    b.str(dir / "secret/pipe.txt").u8(1).u64(0).str(".txt");
    b.str(dir / "secret/ok.txt").u8(1).u64(10).str(".txt");
    write_file(dir / "crafted.vrlx", b.bytes);
    KnowledgeIndex index;
    ASSERT_TRUE(index.load_index(dir / "crafted.vrlx"));
    IndexConfig config = config_for(dir / "empty-root");
    config.max_file_size = 1000;
    config.skip_embedding = true;
    // A run reads only entries below its own folders.
    index.start(config, {});
    ASSERT_TRUE(wait_idle(index));
    EXPECT_EQ(index.get_stats().total_chunks, 0u);
    EXPECT_EQ(index.get_stats().total_files, 4u);
    config.paths = {dir / "secret"};
    index.start(config, {});
    ASSERT_TRUE(wait_idle(index));
    EXPECT_EQ(index.get_stats().total_chunks, 1u);
    EXPECT_EQ(index.get_stats().total_files, 4u);
    EXPECT_TRUE(index.search_bm25("PRIVATE", 10).empty());
    EXPECT_EQ(index.search_bm25("fine", 10).size(), 1u);
}

TEST(Worker, EmbedsInBatchesAndStopsAfterThreeFailures) {
    TempDir dir;
    for (int i = 0; i < 10; ++i)
        write_file(dir / ("r/f" + std::to_string(i) + ".txt"), "text " + std::to_string(i));
    FakeService service;
    service.fail_from_call = 2;
    IndexConfig config = config_for(dir / "r", service.url());
    config.batch_size = 2;
    KnowledgeIndex index;
    PhaseLog log;
    index.start(config, log.callback());
    ASSERT_TRUE(wait_idle(index));
    auto names = log.get();
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[names.size() - 2], "Embedding server unreachable - stopping after 3 failures");
    EXPECT_EQ(names.back(), "Complete");
    EXPECT_EQ(service.embed_calls.load(), 4);
    // Rows: batch 1 (2 real rows) and the zero rows of failed batches 2 and 3; batch 4 not stored.
    ASSERT_TRUE(index.save_index(dir / "i.vrlx"));
    std::string bytes = testing::read_file(dir / "i.vrlx");
    EXPECT_EQ(bytes[24], 6);
    EXPECT_EQ(bytes.substr(32, 4), std::string("\x02\x00\x00\x00", 4));  // dimension of the real rows

    // The service recovers: the next run embeds from chunk 6 on.
    service.fail_from_call = 1 << 30;
    const int before = service.embed_calls.load();
    index.start(config, {});
    ASSERT_TRUE(wait_idle(index));
    EXPECT_EQ(service.embed_calls.load() - before, 2);
    ASSERT_TRUE(index.save_index(dir / "i.vrlx"));
    bytes = testing::read_file(dir / "i.vrlx");
    EXPECT_EQ(bytes[24], 10);
    // The request body: escaped texts and the configured batch size.
    const auto requests = service.server.requests();
    const RecordedRequest& last = requests.back();
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.header("Content-Type").value_or(""), "application/json");
    EXPECT_NE(last.body.find("],\"batch_size\":2}"), std::string::npos);
}

// A run stopped while it embeds (at its first batch, or after storing one) does not complete
// and leaves its chunks without rows to a run over its own folder. A run over another folder,
// against a second service, sends that service only its own folder's texts, and the rows it
// adds stay with their chunks: the vector search finds its file, and a graph built before
// still finds the stopped folder's files. The run over the stopped folder embeds the rest.
TEST(Worker, AStopDuringEmbeddingLeavesTheRestToARunOverTheSameFolder) {
    TempDir dir;
    const std::string a = dir / "a";
    const std::string b = dir / "b";
    for (int i = 0; i < 4; ++i)
        write_file(a + "/f" + std::to_string(i) + ".txt", "alpha words " + std::to_string(i));
    write_file(b + "/b.txt", "bravo words");
    const auto rows_saved = [&](KnowledgeIndex& index) {
        EXPECT_TRUE(index.save_index(dir / "i.vrlx"));
        return static_cast<uint64_t>(testing::read_file(dir / "i.vrlx")[24]);
    };
    struct Case {
        const char* what;
        int stall_from_call;
        uint64_t rows_kept;  // of the stopped run's 4 chunks
    };
    const Case cases[] = {{"at the first batch", 1, 0}, {"after one batch", 2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeService slow;
        slow.stall_from_call = c.stall_from_call;
        // [1,0] for the texts (and queries) of folder B, [0,1] for the others.
        FakeService second;
        second.row = [](const std::string& text, int) {
            return std::string(text.find("bravo") != std::string::npos ? "[1,0]" : "[0,1]");
        };
        KnowledgeIndex index;
        index.set_request_timeouts(60000, 60000);
        IndexConfig over_a = config_for(a, slow.url());
        over_a.batch_size = 2;
        index.start(over_a, {});
        ASSERT_TRUE(wait_for([&] { return slow.embed_calls.load() >= c.stall_from_call; }));
        index.stop();
        const IndexProgress stopped = index.get_progress();
        EXPECT_EQ(stopped.phase, 3);
        EXPECT_LT(stopped.percent, 100.0f);
        EXPECT_EQ(index.get_stats().total_chunks, 4u);
        EXPECT_EQ(rows_saved(index), c.rows_kept);
        index.build_graph(50000);

        index.start(config_for(b, second.url()), {});
        ASSERT_TRUE(wait_idle(index));
        EXPECT_EQ(index.get_progress().phase, 4);
        EXPECT_EQ(second.texts_received(), std::vector<std::string>{"bravo words"});
        EXPECT_EQ(rows_saved(index), c.rows_kept + 1);
        const std::vector<KnowledgeHit> nearest = index.search_vector("bravo", 1);
        ASSERT_EQ(nearest.size(), 1u);
        EXPECT_EQ(nearest[0].path, b + "/b.txt");
        EXPECT_FLOAT_EQ(nearest[0].score, 1.0f);
        const std::vector<KnowledgeHit> graph = index.search_graph("alpha", 10);
        EXPECT_EQ(graph.size(), 4u);
        for (const KnowledgeHit& hit : graph) EXPECT_EQ(hit.path.rfind(a + "/", 0), 0u) << hit.path;

        const size_t before = second.texts_received().size();
        over_a.embedding_url = second.url();
        index.start(over_a, {});
        ASSERT_TRUE(wait_idle(index));
        EXPECT_EQ(index.get_progress().phase, 4);
        const std::vector<std::string> received = second.texts_received();
        ASSERT_EQ(received.size() - before, 4 - c.rows_kept);
        for (size_t i = before; i < received.size(); ++i) EXPECT_EQ(received[i].rfind("alpha words ", 0), 0u);
        EXPECT_EQ(rows_saved(index), 5u);
    }
}

TEST(Worker, UnreachableServiceSkipsEmbeddingAndSearchesFallBack) {
    TempDir dir;
    write_file(dir / "r/a.txt", "the quick brown fox");
    write_file(dir / "r/b.txt", "the lazy dog");
    KnowledgeIndex index;
    PhaseLog log;
    index.set_request_timeouts(2000, 2000);
    index.start(config_for(dir / "r", "http://127.0.0.1:9"), log.callback());
    ASSERT_TRUE(wait_idle(index));
    const auto names = log.get();
    EXPECT_EQ(names[names.size() - 2], "Embedding server not available - skipping Phase 3");
    EXPECT_TRUE(index.search_vector("quick", 5).empty());
    const auto bm = index.search_bm25("quick", 5);
    const auto hybrid = index.search_hybrid("quick", 5, 0.6f);
    ASSERT_EQ(hybrid.size(), bm.size());
    EXPECT_EQ(hybrid[0].score, bm[0].score);
}

TEST(Worker, HybridBlendsNormalisedScores) {
    // Rows C0 [1,0], C1 [0,1], C2 [1,1]; the service answers [1,0] for every query.
    HttpTestServer service;
    service.route("/health", Reply::json("{}"));
    service.route("/embed_batch", Reply::json("{\"embeddings\":[[1,0]]}"));
    KnowledgeIndex index;
    testing::fill_index(
        index, {{"/c/0", "the quick brown fox"}, {"/c/1", "the lazy dog"}, {"/c/2", "quick quick data"}},
        {{1, 0}, {0, 1}, {1, 1}});
    IndexConfig config;
    config.embedding_url = service.base_url();
    config.skip_embedding = true;
    index.start(config, {});  // no roots: only sets the configuration
    ASSERT_TRUE(wait_idle(index));
    const auto vec = index.search_vector("quick", 3);
    ASSERT_EQ(vec.size(), 3u);
    EXPECT_EQ(vec[0].path, "/c/0");
    EXPECT_NEAR(vec[1].score, 0.707107f, 1e-5);
    EXPECT_EQ(vec[2].score, 0.0f);
    const auto hybrid = index.search_hybrid("quick", 3, 0.6f);
    ASSERT_EQ(hybrid.size(), 3u);
    EXPECT_EQ(hybrid[0].path, "/c/0");
    EXPECT_NEAR(hybrid[0].score, 0.857281f, 1e-5);
    EXPECT_EQ(hybrid[1].path, "/c/2");
    EXPECT_NEAR(hybrid[1].score, 0.824264f, 1e-5);
    EXPECT_EQ(hybrid[2].path, "/c/1");
    EXPECT_NEAR(hybrid[2].score, 0.0f, 1e-6);
}

TEST(Worker, ZeroRowsScoreZeroAndAZeroQueryGivesNothing) {
    HttpTestServer service;
    service.route("/embed_batch", Reply::json("{\"embeddings\":[[0,0]]}"));
    KnowledgeIndex index;
    testing::fill_index(index, {{"a", "x"}, {"b", "y"}}, {{0, 0}, {0, 0}});
    IndexConfig config;
    config.embedding_url = service.base_url();
    config.skip_embedding = true;
    index.start(config, {});
    ASSERT_TRUE(wait_idle(index));
    EXPECT_TRUE(index.search_vector("q", 5).empty());
    HttpTestServer other;
    other.route("/embed_batch", Reply::json("{\"embeddings\":[[1,0]]}"));
    config.embedding_url = other.base_url();
    index.start(config, {});
    ASSERT_TRUE(wait_idle(index));
    const auto hits = index.search_vector("q", 5);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].score, 0.0f);
}

// Blocks the worker inside its progress callback at the first report of the given phase
// until released, so a test can stop it at a known point.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool reached = false, released = false;
    int phase;
    explicit Gate(int p) : phase(p) {}
    ProgressCallback callback() {
        return [this](const IndexProgress& p) {
            if (p.phase == phase) arrive();
        };
    }
    // On the worker: the first arrival tells the test and waits for the release.
    void arrive() {
        std::unique_lock lock(m);
        if (reached) return;
        reached = true;
        cv.notify_all();
        cv.wait_for(lock, testing::kWaitLimit, [&] { return released; });
    }
    void wait_reached() {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, testing::kWaitLimit, [&] { return reached; })) testing::end_stuck("the worker reaching the gate");
    }
    void release() {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
};

// Stops the worker while it is held at the gate.
void stop_at_gate(KnowledgeIndex& index, Gate& gate) {
    gate.wait_reached();
    std::thread stopper([&] { index.stop(); });
    // stop() sets the flag before it joins; give it that moment, then let the worker go on.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate.release();
    stopper.join();
}

TEST(Worker, StopDuringScanOrExtractEndsTheRunWithoutCompleting) {
    TempDir dir;
    for (int i = 0; i < 5; ++i)
        write_file(dir / ("r/f" + std::to_string(i) + ".txt"), "words " + std::to_string(i));
    IndexConfig config = config_for(dir / "r");
    config.skip_embedding = true;

    KnowledgeIndex index;
    Gate scan(1);
    index.start(config, scan.callback());
    stop_at_gate(index, scan);
    EXPECT_FALSE(index.is_running());
    EXPECT_EQ(index.get_progress().phase, 1);
    EXPECT_EQ(index.get_progress().phase_name, "Scanning files...");
    EXPECT_EQ(index.get_stats().total_files, 0u);

    Gate extract(2);
    index.start(config, extract.callback());
    stop_at_gate(index, extract);
    EXPECT_EQ(index.get_progress().phase, 2);
    EXPECT_FALSE(index.has_index());
    // The next run completes the extraction it did not reach.
    index.start(config, {});
    ASSERT_TRUE(wait_idle(index));
    EXPECT_EQ(index.get_stats().total_chunks, 5u);
    EXPECT_EQ(index.get_progress().phase, 4);
}

// A run over a folder of 152 small text files is stopped at one of three points: while its scan
// lists the last subfolder, between its scan and its extraction, and after it extracted 100 files.
// In byte order the marker's file comes after the 150 numbered ones and before the subfolder, so
// no stop point reaches it.
class StoppedRun : public ::testing::Test {
protected:
    enum class StopPoint { ListingTheSubfolder, BeforeExtracting, AfterExtracting100 };
    struct Case {
        const char* what;
        StopPoint point;
        uint64_t finished;  // files the stopped run extracted
    };
    static constexpr uint64_t kNumbered = 150;
    static constexpr uint64_t kFilesOfA = kNumbered + 2;
    const std::vector<Case> cases_ = {
        {"while listing the subfolder", StopPoint::ListingTheSubfolder, 0},
        {"before extracting", StopPoint::BeforeExtracting, 0},
        {"after extracting 100 files", StopPoint::AfterExtracting100, 100},
    };

    void SetUp() override {
        for (uint64_t i = 0; i < kNumbered; ++i) write_file(numbered(i), "common words " + std::to_string(i));
        write_file(a_ + "/marker.txt", "quokka");
        write_file(a_ + "/sub/inner.txt", "inner words");
        write_file(b_ + "/b.txt", "bravo words");
    }

    std::string numbered(uint64_t i) const {
        const std::string digits = std::to_string(i);
        return a_ + "/f" + std::string(3 - digits.size(), '0') + digits + ".txt";
    }
    // Scan-time bytes of the first `n` numbered files.
    uint64_t bytes_of_numbered(uint64_t n) const {
        uint64_t bytes = 0;
        for (uint64_t i = 0; i < n; ++i) bytes += fs::file_size(numbered(i));
        return bytes;
    }
    static IndexConfig text_only(const std::string& root) {
        IndexConfig config = config_for(root);
        config.skip_embedding = true;
        return config;
    }

    // Runs over folder A and stops at the case's point; the stop flag is raised by the worker.
    void run_and_stop(KnowledgeIndex& index, const Case& c) {
        layer_.index = &index;
        layer_.stop_at = c.point == StopPoint::ListingTheSubfolder ? a_ + "/sub" : "";
        const auto at_report = [point = c.point](const IndexProgress& p) {
            if (point == StopPoint::BeforeExtracting) return p.phase == 2;
            return point == StopPoint::AfterExtracting100 && p.phase == 2 && p.files_done == 100;
        };
        index.start(text_only(a_), testing::stop_when(index, at_report));
        ASSERT_TRUE(wait_idle(index));
        index.stop();
        layer_.stop_at.clear();
        ASSERT_NE(index.get_progress().phase, 4) << c.what;
    }

    // The statistics count only the files the stopped run extracted, as does the index file.
    void expect_only_finished_files(KnowledgeIndex& index, const Case& c) {
        IndexStats s = index.get_stats();
        EXPECT_EQ(s.total_files, c.finished) << c.what;
        EXPECT_EQ(s.text_files, c.finished) << c.what;
        EXPECT_EQ(s.total_chunks, c.finished) << c.what;
        EXPECT_EQ(s.total_bytes, bytes_of_numbered(c.finished)) << c.what;
        ASSERT_TRUE(index.save_index(dir_ / "stopped.vrlx"));
        KnowledgeIndex reloaded;
        ASSERT_TRUE(reloaded.load_index(dir_ / "stopped.vrlx"));
        s = reloaded.get_stats();
        EXPECT_EQ(s.total_files, c.finished) << c.what;
        EXPECT_EQ(s.total_bytes, bytes_of_numbered(c.finished)) << c.what;
    }

    TempDir dir_;
    const std::string a_ = dir_ / "a";
    const std::string b_ = dir_ / "b";
    testing::StopWhenListing layer_;
};

TEST_F(StoppedRun, ARunOverAnotherFolderIndexesOnlyThatFolder) {
    for (const Case& c : cases_) {
        KnowledgeIndex index(layer_);
        run_and_stop(index, c);
        expect_only_finished_files(index, c);

        std::mutex reports_mutex;
        std::vector<IndexProgress> reports;
        index.start(text_only(b_), [&](const IndexProgress& p) {
            std::lock_guard lock(reports_mutex);
            reports.push_back(p);
        });
        ASSERT_TRUE(wait_idle(index));
        EXPECT_EQ(index.get_progress().phase, 4) << c.what;
        {
            // The new run's first report shows nothing of the stopped run's progress.
            std::lock_guard lock(reports_mutex);
            ASSERT_FALSE(reports.empty()) << c.what;
            const IndexProgress& first = reports.front();
            EXPECT_EQ(first.phase, 1) << c.what;
            EXPECT_EQ(first.files_total, 0u) << c.what;
            EXPECT_EQ(first.files_done, 0u) << c.what;
            EXPECT_EQ(first.chunks, 0u) << c.what;
            EXPECT_EQ(first.current_file, "") << c.what;
        }
        const IndexStats s = index.get_stats();
        EXPECT_EQ(s.total_files, c.finished + 1) << c.what;
        EXPECT_EQ(s.total_chunks, c.finished + 1) << c.what;
        EXPECT_EQ(s.total_bytes, bytes_of_numbered(c.finished) + fs::file_size(b_ + "/b.txt")) << c.what;
        EXPECT_TRUE(index.search_bm25("quokka", 10).empty()) << c.what;
        EXPECT_TRUE(index.search_bm25("inner", 10).empty()) << c.what;
        EXPECT_EQ(index.search_bm25("common", 1000).size(), c.finished) << c.what;

        ASSERT_TRUE(index.save_index(dir_ / "after.vrlx"));
        KnowledgeIndex reloaded;
        ASSERT_TRUE(reloaded.load_index(dir_ / "after.vrlx"));
        EXPECT_EQ(reloaded.get_stats().total_files, c.finished + 1) << c.what;
        EXPECT_EQ(reloaded.get_stats().total_bytes, s.total_bytes) << c.what;
        EXPECT_TRUE(reloaded.search_bm25("quokka", 10).empty()) << c.what;
    }
}

TEST_F(StoppedRun, ARunOverTheSameFolderFinishesIt) {
    for (const Case& c : cases_) {
        KnowledgeIndex index(layer_);
        run_and_stop(index, c);
        expect_only_finished_files(index, c);

        index.start(text_only(a_), {});
        ASSERT_TRUE(wait_idle(index));
        EXPECT_EQ(index.get_progress().phase, 4) << c.what;
        const IndexStats s = index.get_stats();
        EXPECT_EQ(s.total_files, kFilesOfA) << c.what;
        EXPECT_EQ(s.total_chunks, kFilesOfA) << c.what;  // no file extracted twice
        EXPECT_EQ(s.total_bytes, bytes_of_numbered(kNumbered) + 6 + 11) << c.what;
        EXPECT_EQ(index.search_bm25("quokka", 10).size(), 1u) << c.what;
        EXPECT_EQ(index.search_bm25("common", 1000).size(), kNumbered) << c.what;
    }
}

// The files a running scan has listed are not part of the index until they are extracted: a save
// made meanwhile leaves them out, with their bytes.
TEST(Worker, ASaveDuringTheScanHoldsOnlyExtractedFiles) {
    TempDir dir;
    write_file(dir / "r/a.txt", "alpha words");
    write_file(dir / "r/b.txt", "bravo words");
    write_file(dir / "r/sub/c.txt", "charlie words");
    Gate gate(0);
    struct PauseWhenListing final : testing::ForwardingFileSystem {
        Gate* gate = nullptr;
        std::string folder;
        int list_dir(const std::string& dir, std::vector<std::string>& names) override {
            const int error = ForwardingFileSystem::list_dir(dir, names);
            std::sort(names.begin(), names.end());  // the files before the subfolder
            if (dir == folder) gate->arrive();
            return error;
        }
    } layer;
    layer.gate = &gate;
    layer.folder = dir / "r/sub";
    KnowledgeIndex index(layer);
    IndexConfig config = config_for(dir / "r");
    config.skip_embedding = true;
    index.start(config, {});
    gate.wait_reached();
    EXPECT_EQ(index.get_stats().total_bytes, 22u);  // the running scan's count
    const bool saved = index.save_index(dir / "during.vrlx");
    gate.release();
    ASSERT_TRUE(wait_idle(index));
    ASSERT_TRUE(saved);
    KnowledgeIndex reloaded;
    ASSERT_TRUE(reloaded.load_index(dir / "during.vrlx"));
    EXPECT_EQ(reloaded.get_stats().total_files, 0u);
    EXPECT_EQ(reloaded.get_stats().total_bytes, 0u);
    EXPECT_EQ(index.get_stats().total_files, 3u);
    EXPECT_EQ(index.get_stats().total_bytes, 35u);
}

TEST(Worker, ClearLoadAndDestructionDuringScanOrExtractWaitForTheWorker) {
    TempDir dir;
    for (int i = 0; i < 5; ++i)
        write_file(dir / ("r/f" + std::to_string(i) + ".txt"), "words " + std::to_string(i));
    IndexConfig config = config_for(dir / "r");
    config.skip_embedding = true;
    write_file(dir / "one.vrlx", testing::index_file_bytes({{"loaded", "from the file"}}));
    enum class Action { Clear, Load, Destroy };
    for (int phase : {1, 2}) {
        for (Action action : {Action::Clear, Action::Load, Action::Destroy}) {
            auto index = std::make_unique<KnowledgeIndex>();
            Gate gate(phase);
            index->start(config, gate.callback());
            gate.wait_reached();
            std::thread actor([&] {
                switch (action) {
                    case Action::Clear:
                        index->clear();
                        break;
                    case Action::Load:
                        EXPECT_TRUE(index->load_index(dir / "one.vrlx"));
                        break;
                    case Action::Destroy:
                        index.reset();
                        break;
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            gate.release();
            actor.join();
            if (action == Action::Destroy) continue;
            EXPECT_FALSE(index->is_running());
            EXPECT_NE(index->get_progress().phase, 4) << "phase " << phase;
            if (action == Action::Clear) {
                EXPECT_FALSE(index->has_index());
                EXPECT_EQ(index->get_stats().total_files, 0u);
                EXPECT_EQ(index->get_stats().total_bytes, 0u);
            } else {
                EXPECT_EQ(index->get_stats().total_chunks, 1u);
                EXPECT_EQ(index->search_bm25("words", 5).size(), 0u);
            }
        }
    }
}

TEST(Worker, StopClearLoadAndDestructionAbortAnEmbeddingRequest) {
    TempDir dir;
    for (int i = 0; i < 4; ++i)
        write_file(dir / ("r/f" + std::to_string(i) + ".txt"), "words " + std::to_string(i));
    FakeService service;
    service.stall_from_call = 1;
    IndexConfig config = config_for(dir / "r", service.url());
    config.batch_size = 2;
    {
        KnowledgeIndex empty;
        ASSERT_TRUE(empty.save_index(dir / "empty.vrlx"));
    }
    enum class Action { Stop, Clear, Load, Destroy };
    for (Action action : {Action::Stop, Action::Clear, Action::Load, Action::Destroy}) {
        auto index = std::make_unique<KnowledgeIndex>();
        // A long request time-out: only the abort can end the request quickly.
        index->set_request_timeouts(60000, 60000);
        const int before = service.embed_calls.load();
        index->start(config, {});
        ASSERT_TRUE(wait_for([&] { return service.embed_calls.load() > before; }));
        switch (action) {
            case Action::Stop:
                index->stop();
                // The stopped run does not complete; the aborted batch is not stored.
                EXPECT_EQ(index->get_progress().phase, 3);
                EXPECT_EQ(index->get_stats().total_chunks, 4u);
                ASSERT_TRUE(index->save_index(dir / "s.vrlx"));
                EXPECT_EQ(testing::read_file(dir / "s.vrlx")[24], 0);
                break;
            case Action::Clear:
                index->clear();
                EXPECT_FALSE(index->has_index());
                break;
            case Action::Load:
                EXPECT_TRUE(index->load_index(dir / "empty.vrlx"));
                EXPECT_FALSE(index->has_index());
                break;
            case Action::Destroy:
                index.reset();
                break;
        }
        if (index) {
            EXPECT_FALSE(index->is_running());
        }
    }
}

// The file goes while the index's lock is held, after the index is emptied: a save that comes
// at the worst moment, as the file is removed, ends after the clear and holds nothing cleared.
TEST(Worker, ASaveAsTheClearRemovesTheFileHoldsNothingCleared) {
    TempDir dir;
    const std::string file = dir / "index.vrlx";
    write_file(dir / "r/a.txt", "alpha words");
    struct SaveWhenRemoving final : testing::ForwardingFileSystem {
        KnowledgeIndex* index = nullptr;
        std::thread saver;
        std::atomic<bool> saved{false};
        int remove(const std::string& path) override {
            const int error = ForwardingFileSystem::remove(path);
            saver = std::thread([this, path] { saved = index->save_index(path); });
            // The save's chance to run before the clear ends, were the file not under the lock.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return error;
        }
    } layer;
    KnowledgeIndex index(layer);
    layer.index = &index;
    IndexConfig config = config_for(dir / "r");
    config.skip_embedding = true;
    index.start(config, {});
    ASSERT_TRUE(wait_idle(index));
    ASSERT_TRUE(index.save_index(file));

    EXPECT_TRUE(index.clear_with_file(file));
    layer.saver.join();
    ASSERT_TRUE(layer.saved.load());
    KnowledgeIndex reloaded;
    ASSERT_TRUE(reloaded.load_index(file));
    EXPECT_FALSE(reloaded.has_index());
    EXPECT_EQ(reloaded.get_stats().total_files, 0u);
}

TEST(Worker, StartWhileRunningIsIgnored) {
    TempDir dir;
    write_file(dir / "r/a.txt", "words");
    IndexConfig config = config_for(dir / "r");
    config.skip_embedding = true;
    KnowledgeIndex index;
    Gate gate(1);
    index.start(config, gate.callback());
    gate.wait_reached();
    IndexConfig other = config_for(dir / "nothing");
    bool other_called = false;
    index.start(other, [&](const IndexProgress&) { other_called = true; });
    gate.release();
    ASSERT_TRUE(wait_idle(index));
    EXPECT_FALSE(other_called);
    EXPECT_EQ(index.get_stats().total_files, 1u);
}

TEST(Worker, SearchesRunWhileIndexing) {
    TempDir dir;
    for (int i = 0; i < 300; ++i)
        write_file(dir / ("r/f" + std::to_string(i) + ".txt"), "common word " + std::to_string(i));
    IndexConfig config = config_for(dir / "r");
    config.skip_embedding = true;
    KnowledgeIndex index;
    index.start(config, {});
    size_t seen = 0;
    while (index.is_running()) {
        seen = std::max(seen, index.search_bm25("common", 1000).size());
        index.get_progress();
        index.has_graph();
    }
    ASSERT_TRUE(wait_idle(index));
    EXPECT_EQ(index.search_bm25("common", 1000).size(), 300u);
    index.build_graph(50000);
    EXPECT_TRUE(index.has_graph());
}

}  // namespace
}  // namespace tivra
