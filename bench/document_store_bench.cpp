// Save and load of a 10 MB document of 10,000 paragraphs, each against the same plain text
// written as one file (with a sync) and read back. Targets: save at most 5x, load at most 3x.
// Prints the ratios and the file size ratio after the benchmark table.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "bench/bench_dir.h"
#include "document/document_save.h"
#include "document/document_store.h"
#include "platform/file_system.h"

namespace {

using namespace tivra;
using Clock = std::chrono::steady_clock;

// A function-local static, so the folder is made once on the first call and every benchmark and
// main's cleanup share the same path and the files in it.
std::filesystem::path work_dir() {
    static const std::filesystem::path dir = make_bench_dir("document_store_bench_");
    return dir;
}

// Built once and shared by all four benchmarks; the fixed seed 42 makes the text, and so the
// files, the same in every run.
const Document& ten_megabytes() {
    static const Document doc = [] {
        static const char* pieces[] = {"가나다라 ", "마바사 ", "한국어 문서 ", "word ", "text, ", "1234 "};
        std::mt19937 rng(42);
        Document d;
        CharStyle normal;
        normal.name = "Normal";
        d.add_char_style(normal);
        ParaStyle body;
        body.name = "Body";
        d.add_para_style(body);
        PageStyle a4;
        a4.name = "A4";
        d.add_page_style(a4);
        for (int i = 0; i < 10000; ++i) {
            std::string text;
            while (text.size() < 1000) text += pieces[rng() % std::size(pieces)];
            // Every 50th paragraph (0, 50, 100, ...) is a Heading2 and the rest are Body.
            d.add_paragraph(i % 50 == 0 ? StructureType::Heading2 : StructureType::Body, 1)
                ->runs.push_back(Run{1, std::move(text)});
        }
        return d;
    }();
    return doc;
}

// Mean seconds per iteration of each benchmark, for the ratios printed at the end.
std::map<std::string, double>& means() {
    // timed() fills this map and main reads it after RunSpecifiedBenchmarks returns; the key is
    // the short name each benchmark passes ("save", "write", "load", "read"), not its registered
    // name.
    static std::map<std::string, double> m;
    return m;
}

template <typename Body>
void timed(benchmark::State& state, const char* name, Body&& body) {
    double total = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        body(state);
        total += std::chrono::duration<double>(Clock::now() - start).count();
        ++runs;
    }
    // Each run of a benchmark overwrites the mean stored by an earlier run, so main sees the last
    // one.
    means()[name] = total / static_cast<double>(runs);
    // Every benchmark counts the plain text's size as its bytes processed, so the four throughputs
    // compare against the same amount of text and not against each file's size.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ten_megabytes().plain_text().size()));
}

void BM_SaveDocument(benchmark::State& state) {
    const Document& doc = ten_megabytes();
    const auto path = work_dir() / "doc.vrld";
    timed(state, "save", [&](benchmark::State& s) {
        if (!save_document_file(path, doc)) s.SkipWithError("save failed");
    });
}

void BM_WritePlainText(benchmark::State& state) {
    const std::string text = ten_megabytes().plain_text();
    const auto path = (work_dir() / "doc.txt").native();
    FileSystem& fs = posix_file_system();
    timed(state, "write", [&](benchmark::State& s) {
        // Truncating makes each iteration rewrite the file from offset zero instead of appending
        // to it.
        const int h = fs.open(path, FileSystem::OpenOptions{.write = true, .create = true, .truncate = true});
        size_t done = 0;
        // write_at may write fewer bytes than asked, so the loop goes on from the offset reached;
        // a zero or negative count stops it and shows up as done != text.size().
        while (h >= 0 && done < text.size()) {
            const int64_t n = fs.write_at(h, text.data() + done, text.size() - done, done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // The sync is timed together with the writes; a failed open, a short write or a failed
        // sync marks the run as an error, and the handle is closed whenever the open succeeded.
        if (h < 0 || done != text.size() || fs.sync(h) != 0) s.SkipWithError("write failed");
        if (h >= 0) fs.close(h);
    });
}

void BM_LoadDocument(benchmark::State& state) {
    const auto path = work_dir() / "doc.vrld";
    // The file is saved here before any timing starts, so the load does not depend on
    // BM_SaveDocument having run first.
    if (!save_document_file(path, ten_megabytes())) state.SkipWithError("save failed");
    timed(state, "load", [&](benchmark::State& s) {
        auto doc = load_document_file(path);
        if (!doc) s.SkipWithError("load failed");
        benchmark::DoNotOptimize(doc);
    });
}

void BM_ReadPlainText(benchmark::State& state) {
    const std::string text = ten_megabytes().plain_text();
    const auto path = (work_dir() / "doc.txt").native();
    FileSystem& fs = posix_file_system();
    timed(state, "read", [&](benchmark::State& s) {
        // The buffer is sized from the text, so this read expects the file BM_WritePlainText left
        // behind; a shorter file makes done stop short and the run is marked as an error.
        std::string back(text.size(), '\0');
        const int h = fs.open(path, FileSystem::OpenOptions{.write = false});
        size_t done = 0;
        while (h >= 0 && done < back.size()) {
            const int64_t n = fs.read_at(h, back.data() + done, back.size() - done, done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (h >= 0) fs.close(h);
        if (done != text.size()) s.SkipWithError("read failed");
        benchmark::DoNotOptimize(back);
    });
}

// Registration order is the run order: the plain write comes before the plain read, which reads
// the file it writes.
BENCHMARK(BM_WritePlainText)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SaveDocument)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadPlainText)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LoadDocument)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto& m = means();
    auto ratio = [&](const char* ours, const char* yardstick, double target) {
        // A ratio is skipped when either side never ran or the yardstick's mean is zero or less.
        if (!m.count(ours) || !m.count(yardstick) || m[yardstick] <= 0) return;
        const double r = m[ours] / m[yardstick];
        std::printf("%-5s %8.2f ms vs %-5s %8.2f ms: ratio %.2fx (target at most %.0fx) %s\n", ours,
                    m[ours] * 1e3, yardstick, m[yardstick] * 1e3, r, target, r <= target ? "ok" : "MISSED");
    };
    // The save may take at most 5 times the plain write: for example, 40 ms against 10 ms gives
    // 4.00x and prints "ok".
    ratio("save", "write", 5);
    ratio("load", "read", 3);
    std::error_code ec;
    // The sizes are read before the folder is removed below.
    const auto doc_size = std::filesystem::file_size(work_dir() / "doc.vrld", ec);
    const auto text_size = std::filesystem::file_size(work_dir() / "doc.txt", ec);
    if (!ec && text_size > 0)
        std::printf("file size: %.1f MB document vs %.1f MB plain text: ratio %.2fx\n",
                    double(doc_size) / 1e6, double(text_size) / 1e6, double(doc_size) / double(text_size));
    // The error_code form keeps a failed removal from throwing at exit.
    std::filesystem::remove_all(work_dir(), ec);
    return 0;
}
