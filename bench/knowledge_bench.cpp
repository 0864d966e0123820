// Knowledge base speed, each figure against a yardstick measured in the same run:
// - BM25 search over 100,000 chunks vs SQLite FTS5's bm25() query over the same chunks;
// - vector search over 100,000 rows of 384 values vs a plain loop computing the dot products;
// - hybrid search vs the sum of the two searches it runs;
// - indexing 2,000 text and office files (scan, extract, chunk) vs just reading them.
// Vector and hybrid search embed their query through the embedding service, which the
// benchmark starts on a free port of 127.0.0.1 (they are skipped when it cannot start).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "knowledge/knowledge_index.h"
#include "tests/support/embedding_service_process.h"

namespace {

namespace fs = std::filesystem;
using tivra::IndexConfig;
using tivra::KnowledgeIndex;

// Times the knowledge index's BM25, vector and hybrid search and its folder indexing with Google
// Benchmark, and saves each benchmark's per-iteration seconds in g_seconds so main can print
// ratios once every run has finished. A synthetic corpus of 100,000 chunks of about 500
// characters, each with a random 384-float row, is built lazily once. It is written to an index
// file that loaded_index loads, and the FTS5 and dot-product yardsticks reuse the same texts and
// rows. document_folder turns corpus text into 2,000 files for the indexing and reading pair, and
// main deletes the temporary directory at the end.
constexpr size_t kChunks = 100000;
constexpr size_t kDimension = 384;
constexpr int kTopK = 10;
const char* kQuery = "river mountain data";

// An entry exists only for benchmarks that ran at least one iteration, so a skipped benchmark
// leaves its ratio unprinted.
std::map<std::string, double> g_seconds;  // per-iteration time of each benchmark

// Only the sections wrapped in timed are summed, so setup such as building the FTS5 table is
// excluded; for example, 2.0 s over 400 iterations stores 0.005 s.
void record(benchmark::State& state, const char* name, double total_seconds) {
    if (state.iterations() > 0) g_seconds[name] = total_seconds / static_cast<double>(state.iterations());
}

struct Corpus {
    std::vector<std::string> texts;
    std::vector<std::vector<float>> rows;
    std::string dir;
    std::string index_file;
};

// The heap object behind a function-local static is built on the first call and never freed, so it
// outlives other statics at exit; the fixed seed 42 makes texts and rows identical in every run.
Corpus& corpus() {
    static Corpus* c = [] {
        auto* out = new Corpus;
        std::mt19937 rng(42);
        std::vector<std::string> vocabulary;
        const char* syllables[] = {"ka", "ri", "mo", "ta", "se", "nu", "lo", "pe", "di", "an", "ver", "tain"};
        for (int i = 0; i < 5000; ++i) {
            std::string w;
            // Each generated word joins 2 to 4 syllables drawn from the 12 above.
            const int n = 2 + static_cast<int>(rng() % 3);
            for (int k = 0; k < n; ++k) w += syllables[rng() % 12];
            vocabulary.push_back(w);
        }
        // The query words sit after the 5,000 generated words, at the highest indexes, so the
        // cubed draw below picks them least often of all.
        vocabulary.insert(vocabulary.end(), {"river", "mountain", "data", "Data", "DATA"});
        // Zipf-like: low indexes are common.
        std::uniform_real_distribution<double> u(0.0, 1.0);
        out->texts.reserve(kChunks);
        out->rows.reserve(kChunks);
        std::normal_distribution<float> normal;
        for (size_t i = 0; i < kChunks; ++i) {
            std::string t;
            // Words are appended until the text reaches 500 characters, so every chunk ends
            // slightly past 500 with a trailing space.
            while (t.size() < 500) {
                // Cubing the uniform draw skews toward low indexes: u = 0.5 gives 0.125 × 5,005 ≈
                // 625, so half of all draws fall in the first eighth of the vocabulary; the min
                // keeps the index inside the vector.
                const size_t idx =
                    static_cast<size_t>(std::pow(u(rng), 3.0) * static_cast<double>(vocabulary.size()));
                t += vocabulary[std::min(idx, vocabulary.size() - 1)];
                t += ' ';
            }
            out->texts.push_back(std::move(t));
            std::vector<float> row(kDimension);
            for (auto& v : row) v = normal(rng);
            out->rows.push_back(std::move(row));
        }
        // mkdtemp rewrites the X characters in place, which is why the pattern is a writable array
        // rather than a literal pointer.
        char pattern[] = "/tmp/knowledge-bench-XXXXXX";
        out->dir = mkdtemp(pattern);
        // The index file: chunks and rows, loaded by every index the benchmark makes.
        out->index_file = out->dir + "/bench.vrlx";
        std::ofstream f(out->index_file, std::ios::binary);
        auto put = [&](const void* p, size_t n) {
            f.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
        };
        auto u32 = [&](uint32_t v) { put(&v, 4); };
        auto u64 = [&](uint64_t v) { put(&v, 8); };
        // The header is a fixed sequence of native-endian fields, with the chunk count written
        // twice; load_index has to read exactly this layout.
        put("VRLX", 4);
        u32(1);
        u64(0);
        u64(kChunks);
        u64(kChunks);
        u32(kDimension);
        u64(0);
        double zero = 0;
        put(&zero, 8);
        for (size_t i = 0; i < kChunks; ++i) {
            // Twenty consecutive chunks share one path: chunks 0 to 19 map to /corpus/file0.txt,
            // and chunk 45 maps to file2.txt.
            const std::string path = "/corpus/file" + std::to_string(i / 20) + ".txt";
            u32(static_cast<uint32_t>(path.size()));
            put(path.data(), path.size());
            u32(static_cast<uint32_t>(out->texts[i].size()));
            put(out->texts[i].data(), out->texts[i].size());
        }
        // All rows follow the chunk records back to back, kDimension floats each, in chunk order.
        for (const auto& row : out->rows) put(row.data(), row.size() * sizeof(float));
        return out;
    }();
    return *c;
}

using Service = tivra::testing::EmbeddingServiceProcess;

Service& service() {
    // The server starts only when a benchmark first needs it, with its script located two
    // directories above this source file; callers treat an empty url() as failure to start.
    static Service s(  // destroyed at exit, which stops the child
        (fs::path(__FILE__).parent_path().parent_path() / "tools/embedding_server/server.py").string());
    return s;
}

KnowledgeIndex& loaded_index() {
    static KnowledgeIndex* index = [] {
        auto* idx = new KnowledgeIndex;
        // A load failure is only reported, and the benchmarks still run against whatever the index
        // holds.
        if (tivra::Status loaded = idx->load_index(corpus().index_file); !loaded)
            std::fprintf(stderr, "bench index file: %s\n", loaded.error().message.c_str());
        IndexConfig config;
        // When the service is down, a placeholder address is supplied so start still gets a URL;
        // only vector and hybrid search would use it, and those benchmarks skip in that case.
        config.embedding_url = service().url().empty() ? "http://127.0.0.1:9" : service().url();
        config.skip_embedding = true;
        idx->start(config, {});  // no roots: takes the service address only
        while (idx->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return idx;
    }();
    return *index;
}

template <typename F>
double timed(F&& f) {
    // steady_clock is used so wall-clock adjustments cannot distort the measured duration.
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Bm25Search(benchmark::State& state) {
    KnowledgeIndex& index = loaded_index();
    double total = 0;
    for (auto _ : state) total += timed([&] { benchmark::DoNotOptimize(index.search_bm25(kQuery, kTopK)); });
    record(state, "bm25", total);
}

void BM_Fts5Bm25(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    // The table is filled inside a single transaction before the timing loop, and SQLITE_STATIC is
    // usable because the corpus strings outlive each step.
    sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(text)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(text) VALUES (?)", -1, &insert, nullptr);
    for (const auto& text : corpus().texts) {
        sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* query = nullptr;
    // FTS5's bm25() gives better matches lower values, so ascending order puts the best ten first,
    // matching kTopK.
    sqlite3_prepare_v2(
        db,
        "SELECT rowid, bm25(t) FROM t WHERE t MATCH 'river OR mountain OR data' ORDER BY bm25(t) LIMIT 10",
        -1, &query, nullptr);
    double total = 0;
    for (auto _ : state) {
        total += timed([&] {
            int rows = 0;
            while (sqlite3_step(query) == SQLITE_ROW) ++rows;
            sqlite3_reset(query);
            benchmark::DoNotOptimize(rows);
        });
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
    record(state, "fts5", total);
}

void BM_VectorSearch(benchmark::State& state) {
    if (service().url().empty()) {
        state.SkipWithError("embedding service did not start");
        return;
    }
    KnowledgeIndex& index = loaded_index();
    double total = 0;
    for (auto _ : state)
        total += timed([&] { benchmark::DoNotOptimize(index.search_vector(kQuery, kTopK)); });
    record(state, "vector", total);
}

void BM_PlainDotProducts(benchmark::State& state) {
    const auto& rows = corpus().rows;
    // A stored row stands in for the query embedding, so the loop measures only arithmetic:
    // 100,000 × 384, about 38.4 million multiply-adds per iteration. The scores buffer is
    // allocated outside the timed region.
    const std::vector<float>& q = rows[7];
    std::vector<float> scores(rows.size());
    double total = 0;
    for (auto _ : state) {
        total += timed([&] {
            for (size_t i = 0; i < rows.size(); ++i) {
                float dot = 0.0f;
                const float* r = rows[i].data();
                for (size_t k = 0; k < kDimension; ++k) dot += q[k] * r[k];
                scores[i] = dot;
            }
            benchmark::DoNotOptimize(scores.data());
        });
    }
    record(state, "dot", total);
}

void BM_HybridSearch(benchmark::State& state) {
    if (service().url().empty()) {
        state.SkipWithError("embedding service did not start");
        return;
    }
    KnowledgeIndex& index = loaded_index();
    double total = 0;
    for (auto _ : state)
        total += timed([&] { benchmark::DoNotOptimize(index.search_hybrid(kQuery, kTopK, 0.6f)); });
    record(state, "hybrid", total);
}

// A minimal .docx: one deflated word/document.xml entry behind a local file header.
std::string make_docx(const std::string& text) {
    // The text is split into paragraphs of 300 characters, so 650 characters give three paragraphs
    // of 300, 300 and 50; it is inserted without XML escaping.
    std::string xml = "<w:document><w:body>";
    size_t pos = 0;
    while (pos < text.size()) {
        xml += "<w:p><w:r><w:t>" + text.substr(pos, 300) + "</w:t></w:r></w:p>";
        pos += 300;
    }
    xml += "</w:body></w:document>";
    // The output buffer is compressBound plus slack, so one Z_FINISH call can complete; window
    // bits of -15 produce raw deflate with no zlib wrapper, as zip method 8 expects.
    std::string packed(compressBound(xml.size()) + 64, '\0');
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(xml.data());
    z.avail_in = static_cast<uInt>(xml.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    deflate(&z, Z_FINISH);
    packed.resize(z.total_out);
    deflateEnd(&z);
    const std::string name = "word/document.xml";
    std::string zip;
    auto u16 = [&](uint16_t v) { zip.append(reinterpret_cast<const char*>(&v), 2); };
    auto u32 = [&](uint32_t v) { zip.append(reinterpret_cast<const char*>(&v), 4); };
    // Local header fields in order: signature, version needed 20, flags 0, method 8 (deflate),
    // time and date 0, CRC-32 of the uncompressed XML, compressed size, uncompressed size, name
    // length and extra length 0.
    u32(0x04034b50);
    u16(20);
    u16(0);
    u16(8);
    u16(0);
    u16(0);
    u32(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(xml.data()), static_cast<uInt>(xml.size()))));
    u32(static_cast<uint32_t>(packed.size()));
    u32(static_cast<uint32_t>(xml.size()));
    u16(static_cast<uint16_t>(name.size()));
    u16(0);
    zip += name;
    zip += packed;
    return zip;
}

const std::string& document_folder() {
    // Seed 3 fixes the layout. Files need at least 4,000 to 19,999 characters and overshoot
    // because whole chunks are appended; they spread over subfolders d0 to d19, and each i with i
    // % 5 == 4 becomes a .docx, giving 400 .docx and 1,600 .txt files.
    static const std::string* dir = [] {
        auto* d = new std::string(corpus().dir + "/files");
        fs::create_directories(*d);
        std::mt19937 rng(3);
        for (int i = 0; i < 2000; ++i) {
            std::string text;
            const size_t size = 4000 + rng() % 16000;
            while (text.size() < size) text += corpus().texts[rng() % kChunks];
            const std::string sub = *d + "/d" + std::to_string(i % 20);
            fs::create_directories(sub);
            if (i % 5 == 4) {
                std::ofstream(sub + "/f" + std::to_string(i) + ".docx", std::ios::binary) << make_docx(text);
            } else {
                std::ofstream(sub + "/f" + std::to_string(i) + ".txt", std::ios::binary) << text;
            }
        }
        return d;
    }();
    return *dir;
}

void BM_IndexFolder(benchmark::State& state) {
    const std::string& dir = document_folder();
    double total = 0;
    for (auto _ : state) {
        // A fresh index per iteration makes every run index from scratch; its construction and the
        // stats read stay outside the timed region.
        KnowledgeIndex index;
        IndexConfig config;
        config.paths = {dir};
        config.skip_embedding = true;
        total += timed([&] {
            index.start(config, {});
            while (index.is_running()) std::this_thread::yield();
        });
        benchmark::DoNotOptimize(index.get_stats().total_chunks);
    }
    record(state, "index", total);
}

void BM_ReadFolder(benchmark::State& state) {
    const std::string& dir = document_folder();
    double total = 0;
    for (auto _ : state) {
        total += timed([&] {
            size_t bytes = 0;
            // Every regular file is read whole, .docx bytes included, with no decompression or
            // extraction.
            for (const auto& e : fs::recursive_directory_iterator(dir)) {
                if (!e.is_regular_file()) continue;
                std::ifstream in(e.path(), std::ios::binary);
                std::string content((std::istreambuf_iterator<char>(in)), {});
                bytes += content.size();
            }
            benchmark::DoNotOptimize(bytes);
        });
    }
    record(state, "read", total);
}

BENCHMARK(BM_Bm25Search)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fts5Bm25)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDotProducts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HybridSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexFolder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFolder)->Unit(benchmark::kMillisecond);

// yardstick_scale multiplies the denominator: 3 ms against 2 ms prints 1.50x. A missing entry or a
// non-positive yardstick prints nothing.
void print_ratio(const char* label, const char* ours, const char* yardstick, double yardstick_scale = 1.0) {
    auto a = g_seconds.find(ours);
    auto b = g_seconds.find(yardstick);
    if (a == g_seconds.end() || b == g_seconds.end() || b->second <= 0) return;
    std::printf("%-48s %8.2fx\n", label, a->second / (b->second * yardstick_scale));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nRatios (lower is better):\n");
    print_ratio("BM25 search / SQLite FTS5 bm25 query", "bm25", "fts5");
    print_ratio("vector search / plain dot-product loop (target 1.5)", "vector", "dot");
    // All three entries are checked first because operator[] on a missing key would insert a zero
    // and skew the ratio.
    if (g_seconds.count("hybrid") && g_seconds.count("bm25") && g_seconds.count("vector")) {
        std::printf("%-48s %8.2fx\n", "hybrid search / (BM25 + vector search)",
                    g_seconds["hybrid"] / (g_seconds["bm25"] + g_seconds["vector"]));
    }
    print_ratio("indexing 2,000 files / reading them", "index", "read");
    std::error_code ec;
    // Calling corpus() here builds the corpus if no benchmark did; the service static is destroyed
    // only after main returns, which stops its child.
    if (!corpus().dir.empty()) fs::remove_all(corpus().dir, ec);
    return 0;
}
